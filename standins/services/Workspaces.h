// The workspace service's state: each user's collections (shared workspaces)
// with their name, landing-page view, shares and files. A file's bytes live
// in state_dir/workspace (0700), an upload in progress in state_dir/tmp
// until it is complete. The synchronizer reaches it with the user's
// configured workspace key. Every call is safe from any thread.
#ifndef NIMBREL_STANDINS_SERVICES_WORKSPACES_H_
#define NIMBREL_STANDINS_SERVICES_WORKSPACES_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "standins/services/ServicesConfig.h"

namespace nimbrel::services {

struct WorkspaceFile {
  std::string id;
  std::string name;
  uint64_t size = 0;
  std::string sha256;
  std::filesystem::path file;
};

struct Collection {
  std::string id;
  std::string owner;  // user id
  std::string name;
  std::string view_type;
  std::string locale;
  std::vector<std::pair<std::string, std::string>> shares;  // collaborator, role
  std::vector<WorkspaceFile> files;
  bool SharedWithEveryone() const;
};

class Workspaces {
 public:
  // The folders are ServicesState's (it makes them).
  Workspaces(const ServicesConfig& config, std::filesystem::path state_dir);

  // The user whose workspace key this is; empty for none (or an empty key).
  std::string UserOfKey(const std::string& key) const;
  // Whether the user's collections are limited, and how many are left (-1
  // when unlimited).
  std::pair<bool, int> Provisioning(const std::string& user) const;
  // A new collection of the user; none once the user's limit is used up.
  std::optional<Collection> Create(const std::string& user, const std::string& name, const std::string& view_type,
                                   const std::string& locale);
  std::optional<Collection> Find(const std::string& id) const;
  // The user's collection only.
  std::optional<Collection> FindOf(const std::string& user, const std::string& id) const;
  bool Share(const std::string& user, const std::string& id, const std::string& collaborator,
             const std::string& role);
  // Where an upload's bytes go until AddFile takes them over.
  std::filesystem::path NewUploadPath();
  // Moves the uploaded file into place as a file of the collection; false
  // (the upload removed) when the collection is not the user's.
  bool AddFile(const std::string& user, const std::string& id, const std::filesystem::path& upload,
               const std::string& name, uint64_t size, const std::string& sha256, WorkspaceFile* added);
  std::vector<Collection> Collections() const;

 private:
  std::map<std::string, std::string> users_;  // workspace key -> user
  std::map<std::string, int> limits_;         // user -> limit
  const std::filesystem::path state_dir_;
  mutable std::mutex mutex_;
  std::map<std::string, Collection> collections_;
  std::map<std::string, int> created_;  // per user
};

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_WORKSPACES_H_
