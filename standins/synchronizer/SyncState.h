// What the synchronizer keeps between commands: its resources (the roots
// made by URN, the resources made by URL below them, their parents, states
// and operations) and its cache of the storage service's answers, which
// "ClearCacheForZDAPI" empties. Ids come from one counter, from 1.
// Every call is safe from any thread.
#ifndef NIMBREL_STANDINS_SYNCHRONIZER_SYNCSTATE_H_
#define NIMBREL_STANDINS_SYNCHRONIZER_SYNCSTATE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standins/synchronizer/CommandText.h"

namespace nimbrel::sync {

// An operation attached to a resource. Its parameters are kept as sent,
// secrets included (in memory only: they are needed to do the work).
struct ResourceOperation {
  Params params;
  std::string status = "PENDING";  // what GetSynchronizerOpResponse answers as STATUS
  std::string response;            // RESP, when set
  std::optional<int> http_code;    // HTTP_CODE, when set
};

struct Resource {
  uint32_t id = 0;
  bool root = false;
  std::string name;  // the root's URN or the resource's URL
  uint32_t parent = 0;
  std::vector<uint32_t> parents;  // added by AddParentResource
  std::string state;
  std::string flags;
  std::vector<ResourceOperation> operations;
};

class SyncState {
 public:
  // The root of that URN, made on first use.
  uint32_t CreateRoot(const std::string& urn);
  // The resource (not a root) of that URL.
  std::optional<uint32_t> FindByUrl(const std::string& url);
  // A new resource below `parent`, which must exist; none otherwise.
  std::optional<uint32_t> AddResource(uint32_t parent, const std::string& url, const std::string& state,
                                      const std::string& flags);
  bool AddParent(uint32_t parent, uint32_t id);
  bool AddOperation(uint32_t id, Params params);
  bool SetState(uint32_t id, const std::string& state);
  // A copy of the resource.
  std::optional<Resource> Find(uint32_t id);
  // Changes the last operation of a resource (for the workflows that do the
  // work); false when it has none.
  bool UpdateLastOperation(uint32_t id, const ResourceOperation& operation);

  // The cache of service answers (base addresses and the like), by name.
  void CacheAnswer(const std::string& name, const std::string& answer);
  std::optional<std::string> CachedAnswer(const std::string& name);
  // Empties the cache; the number of clears so far.
  uint64_t ClearCache();

 private:
  std::mutex mutex_;
  uint32_t next_id_ = 1;
  std::map<uint32_t, Resource> resources_;
  std::map<std::string, uint32_t> roots_;
  std::map<std::string, uint32_t> by_url_;
  std::map<std::string, std::string> cache_;
  uint64_t clears_ = 0;
};

}  // namespace nimbrel::sync

#endif  // NIMBREL_STANDINS_SYNCHRONIZER_SYNCSTATE_H_
