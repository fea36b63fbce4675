// Every request the stand-in received, in arrival order, for tests to read.
// Headers come in the server library's order (sorted by name without regard
// to case); the body is kept only as its size and SHA-256. Kept in memory
// only, never written out: the headers hold bearer tokens.
#ifndef NIMBREL_STANDINS_SERVICES_REQUESTLOG_H_
#define NIMBREL_STANDINS_SERVICES_REQUESTLOG_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::services {

struct LoggedRequest {
  uint64_t seq = 0;     // 1, 2, ... in the order answers were decided
  std::string method;
  std::string target;   // path and query as sent
  std::string path;     // decoded path without the query
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t body_size = 0;
  std::string body_sha256;  // lower-case hex
  int status = 0;           // the status answered (0: connection closed without an answer)

  // Value of the first header of that name (ASCII case ignored), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class RequestLog {
 public:
  // Assigns the sequence number.
  void Append(LoggedRequest entry);
  std::vector<LoggedRequest> Entries() const;
  // Entries with this method ("" for any) and exactly this path.
  std::vector<LoggedRequest> Matching(const std::string& method, const std::string& path) const;
  size_t Size() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  uint64_t next_seq_ = 1;
  std::vector<LoggedRequest> entries_;
};

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_REQUESTLOG_H_
