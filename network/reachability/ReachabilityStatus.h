// Whether the internet can be reached, and over what kind of link.
#ifndef NIMBREL_NETWORK_REACHABILITY_REACHABILITYSTATUS_H_
#define NIMBREL_NETWORK_REACHABILITY_REACHABILITYSTATUS_H_

#include <cstdint>

namespace nuvra::network {

struct ReachabilityStatus {
  static constexpr uint32_t kUnknown = 0;
  static constexpr uint32_t kNotReachable = 1;
  static constexpr uint32_t kReachable = 2;

  static constexpr uint32_t kConnectionUnknown = 0;
  static constexpr uint32_t kWired = 1;
  static constexpr uint32_t kWireless = 2;
  static constexpr uint32_t kMobile = 3;

  // The zero defaults let a plain {} mean that nothing is known, which GetStatus returns when it
  // has no answer.
  uint32_t status = kUnknown;
  uint32_t connection_type = kConnectionUnknown;
};

// Both fields count, so going from wired {2, 1} to wireless {2, 2} is a change although the status
// stays reachable. OnChange relies on this to drop repeats.
constexpr bool operator==(const ReachabilityStatus& a, const ReachabilityStatus& b) {
  return a.status == b.status && a.connection_type == b.connection_type;
}
constexpr bool operator!=(const ReachabilityStatus& a, const ReachabilityStatus& b) { return !(a == b); }

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_REACHABILITY_REACHABILITYSTATUS_H_
