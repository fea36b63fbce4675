/*
 * Keeps collections, their shares and file records in memory, with the files' bytes on disk under
 * the state folder. One mutex guards the collections and the per-user counts. The key and limit
 * maps are filled in the constructor and only read afterwards, so they are used without it.
 * Lookups return copies, which do not follow later changes. An upload is written by the caller to
 * a path from NewUploadPath, and AddFile then renames it into place.
 */
#include "standins/services/Workspaces.h"

#include "standins/services/Tokens.h"

namespace nimbrel::services {

bool Collection::SharedWithEveryone() const {
  for (const auto& [collaborator, role] : shares) {
    if (collaborator == "all") return true;
  }
  return false;
}

Workspaces::Workspaces(const ServicesConfig& config, std::filesystem::path state_dir)
    : state_dir_(std::move(state_dir)) {
  for (const UserConfig& user : config.users) {
    // A user without a key still gets a limit but cannot be found by key; if two users share a
    // key, the later one wins.
    if (!user.workspace_key.empty()) users_[user.workspace_key] = user.id;
    limits_[user.id] = user.workspace_limit;
  }
}

std::string Workspaces::UserOfKey(const std::string& key) const {
  if (key.empty()) return std::string();
  auto it = users_.find(key);
  return it == users_.end() ? std::string() : it->second;
}

std::pair<bool, int> Workspaces::Provisioning(const std::string& user) const {
  auto limit = limits_.find(user);
  // An unknown user or a negative limit counts as unlimited.
  if (limit == limits_.end() || limit->second < 0) return {false, -1};
  std::lock_guard<std::mutex> lock(mutex_);
  auto created = created_.find(user);
  const int used = created == created_.end() ? 0 : created->second;
  return {true, limit->second > used ? limit->second - used : 0};
}

std::optional<Collection> Workspaces::Create(const std::string& user, const std::string& name,
                                             const std::string& view_type, const std::string& locale) {
  auto limit = limits_.find(user);
  const bool limited = limit != limits_.end() && limit->second >= 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // Check and increment happen under one lock, so two requests at once cannot both take the last
  // place. A limit of 0 refuses the first collection.
  if (limited && created_[user] >= limit->second) return std::nullopt;
  Collection collection;
  collection.id = RandomUuid();
  collection.owner = user;
  collection.name = name;
  collection.view_type = view_type;
  collection.locale = locale;
  ++created_[user];
  collections_[collection.id] = collection;
  return collection;
}

std::optional<Collection> Workspaces::Find(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = collections_.find(id);
  if (it == collections_.end()) return std::nullopt;
  return it->second;
}

std::optional<Collection> Workspaces::FindOf(const std::string& user, const std::string& id) const {
  // Find takes the mutex itself, and std::mutex is not recursive, so this must not be called with
  // the lock held.
  std::optional<Collection> found = Find(id);
  if (found && found->owner != user) return std::nullopt;
  return found;
}

bool Workspaces::Share(const std::string& user, const std::string& id, const std::string& collaborator,
                       const std::string& role) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = collections_.find(id);
  if (it == collections_.end() || it->second.owner != user) return false;
  // Sharing again with the same collaborator replaces the role, which keeps one entry for each.
  for (auto& share : it->second.shares) {
    if (share.first == collaborator) {
      share.second = role;
      return true;
    }
  }
  it->second.shares.emplace_back(collaborator, role);
  return true;
}

std::filesystem::path Workspaces::NewUploadPath() { return state_dir_ / "tmp" / (RandomToken(16) + ".part"); }

bool Workspaces::AddFile(const std::string& user, const std::string& id, const std::filesystem::path& upload,
                         const std::string& name, uint64_t size, const std::string& sha256, WorkspaceFile* added) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::error_code ec;
  auto it = collections_.find(id);
  if (it == collections_.end() || it->second.owner != user) {
    std::filesystem::remove(upload, ec);
    return false;
  }
  // The path on disk is random, so the client's name never becomes part of it and equal names do
  // not overwrite each other.
  WorkspaceFile file{RandomToken(12), name, size, sha256, state_dir_ / "workspace" / RandomToken(16)};
  // Both paths lie under state_dir_, so the move normally copies no bytes while the lock is held.
  // The record is added after it succeeds, so a listed file is already in place.
  std::filesystem::rename(upload, file.file, ec);
  if (ec) {
    std::filesystem::remove(upload, ec);
    return false;
  }
  it->second.files.push_back(file);
  *added = std::move(file);
  return true;
}

std::vector<Collection> Workspaces::Collections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Collection> all;
  for (const auto& entry : collections_) all.push_back(entry.second);
  return all;
}

}  // namespace nimbrel::services
