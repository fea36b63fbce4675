/*
 * Keeps received requests in memory behind one mutex. Readers get copies, so they can go through
 * them while other threads append.
 */
#include "standins/services/RequestLog.h"

#include <strings.h>

namespace nimbrel::services {

std::string LoggedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::string();
}

// Tells an absent header from an empty one, for both of which Header gives "".
bool LoggedRequest::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

void RequestLog::Append(LoggedRequest entry) {
  std::lock_guard<std::mutex> lock(mu_);
  // Numbered under the same lock as the insertion, so entries_ stays in ascending seq order.
  entry.seq = next_seq_++;
  entries_.push_back(std::move(entry));
}

std::vector<LoggedRequest> RequestLog::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

std::vector<LoggedRequest> RequestLog::Matching(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<LoggedRequest> out;
  for (const auto& entry : entries_) {
    if ((method.empty() || entry.method == method) && entry.path == path) out.push_back(entry);
  }
  return out;
}

size_t RequestLog::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

// Leaves next_seq_ alone: after three entries and a Clear, the next entry gets 4, so numbers do
// not repeat.
void RequestLog::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
}

}  // namespace nimbrel::services
