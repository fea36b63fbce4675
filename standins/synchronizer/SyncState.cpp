/*
 * Keeps resources and cached answers in maps behind one mutex. roots_ and by_url_ turn a name into
 * an id, and resources_ holds the record itself for roots and others alike. Nothing removes a
 * resource, so an id once given stays valid. Each call is atomic by itself, but the lock is not
 * held between calls.
 */
#include "standins/synchronizer/SyncState.h"

#include <utility>

namespace nimbrel::sync {

uint32_t SyncState::CreateRoot(const std::string& urn) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = roots_.find(urn);
  if (it != roots_.end()) return it->second;
  Resource r;
  r.id = next_id_++;
  r.root = true;
  r.name = urn;
  roots_[urn] = r.id;
  resources_[r.id] = r;
  return r.id;
}

std::optional<uint32_t> SyncState::FindByUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_url_.find(url);
  if (it == by_url_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> SyncState::AddResource(uint32_t parent, const std::string& url, const std::string& state,
                                               const std::string& flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked before an id is taken, so a refusal uses none up. Ids start at 1, so a parent of 0 is
  // refused.
  if (resources_.count(parent) == 0 || url.empty()) return std::nullopt;
  Resource r;
  r.id = next_id_++;
  r.name = url;
  r.parent = parent;
  r.state = state;
  r.flags = flags;
  // A URL added again gets a new resource, and the index moves to it: after ids 2 and 3 for one
  // URL, FindByUrl gives 3, while Find still reaches 2.
  by_url_[url] = r.id;
  resources_[r.id] = r;
  return r.id;
}

bool SyncState::AddParent(uint32_t parent, uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = resources_.find(id);
  if (it == resources_.end() || resources_.count(parent) == 0) return false;
  // Adds to the list beside the original parent field, which stays as it was; repeated parents are
  // kept.
  it->second.parents.push_back(parent);
  return true;
}

bool SyncState::AddOperation(uint32_t id, Params params) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = resources_.find(id);
  if (it == resources_.end()) return false;
  ResourceOperation op;
  op.params = std::move(params);
  it->second.operations.push_back(std::move(op));
  return true;
}

bool SyncState::SetState(uint32_t id, const std::string& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = resources_.find(id);
  if (it == resources_.end()) return false;
  it->second.state = state;
  return true;
}

std::optional<Resource> SyncState::Find(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = resources_.find(id);
  if (it == resources_.end()) return std::nullopt;
  return it->second;
}

bool SyncState::UpdateLastOperation(uint32_t id, const ResourceOperation& operation) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = resources_.find(id);
  if (it == resources_.end() || it->second.operations.empty()) return false;
  // Replaces the whole operation, parameters included, so the caller must pass those on too. Which
  // one is last is decided now, not when the caller read its copy.
  it->second.operations.back() = operation;
  return true;
}

void SyncState::CacheAnswer(const std::string& name, const std::string& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  cache_[name] = answer;
}

std::optional<std::string> SyncState::CachedAnswer(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = cache_.find(name);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

uint64_t SyncState::ClearCache() {
  std::lock_guard<std::mutex> lock(mutex_);
  cache_.clear();
  // Counts this clear as well, so the first call returns 1 even on an empty cache; the resources
  // are untouched.
  return ++clears_;
}

}  // namespace nimbrel::sync
