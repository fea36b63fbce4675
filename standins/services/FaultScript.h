// Scripted misbehaviour, by route. A rule matches a method and a path and
// applies to the matching requests that follow, `times` of them (0: until
// cleared), after letting `skip` of them pass. The first rule that matches
// wins; a rule that is used up is dropped.
//
// What a rule does, in this order:
//   - status set: the answer is replaced by status, headers and body, and the
//     route does not run (its state is untouched); otherwise the route answers
//     and the headers are added to its answer;
//   - refuse: the connection is closed without any answer;
//   - stall: the answer waits that long (Stop ends the wait);
//   - trickle: the body goes out in pieces of trickle_bytes, trickle_delay apart;
//   - reset_after: the connection is reset once that many body bytes are out.
// The request body is always read in full first, so the log shows it.
#ifndef NIMBREL_STANDINS_SERVICES_FAULTSCRIPT_H_
#define NIMBREL_STANDINS_SERVICES_FAULTSCRIPT_H_

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::services {

struct Fault {
  std::string method;  // "GET", "POST", ... or "" for any
  std::string path;    // exact decoded path, or a prefix ending in "*"
  int times = 1;
  int skip = 0;

  std::optional<int> status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";

  bool refuse = false;
  std::chrono::milliseconds stall{0};
  size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_delay{0};
  std::optional<size_t> reset_after;
};

class FaultScript {
 public:
  void Add(Fault fault);
  void Clear();
  // The rule that applies to this request, counted as used; none when no
  // rule matches or a matching rule is still skipping.
  std::optional<Fault> Take(const std::string& method, const std::string& path);
  size_t Size() const;

  // Rules from a JSON array of objects with the keys method, path, times,
  // skip, status, headers (object of texts), body, content_type, refuse,
  // stall_ms, trickle_bytes, trickle_delay_ms, reset_after.
  static bool ParseRules(const std::string& json, std::vector<Fault>* out, std::string* error);

 private:
  struct Rule {
    Fault fault;
    int skipped = 0;
    int used = 0;
  };
  static bool Matches(const Fault& fault, const std::string& method, const std::string& path);

  mutable std::mutex mu_;
  std::vector<Rule> rules_;
};

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_FAULTSCRIPT_H_
