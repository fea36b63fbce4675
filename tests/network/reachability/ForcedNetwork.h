// Forced network states for the reachability tests, and a pump for the
// owner thread.
#ifndef NIMBREL_TESTS_NETWORK_REACHABILITY_FORCEDNETWORK_H_
#define NIMBREL_TESTS_NETWORK_REACHABILITY_FORCEDNETWORK_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "network/reachability/ReachabilityStatus.h"
#include "platform/netlist/iphlpapi.h"
#include "platform/user/user.h"

namespace nuvra::network {
inline void PrintTo(const ReachabilityStatus& s, std::ostream* os) {
  *os << "{" << s.status << ", " << s.connection_type << "}";
}
}  // namespace nuvra::network

namespace reachability_test {

inline win::testing::NetworkAdapter Adapter(uint32_t index, uint32_t type, uint32_t oper = win::IfOperStatusUp) {
  win::testing::NetworkAdapter a;
  a.if_index = index;
  a.name = "if" + std::to_string(index);
  a.if_type = type;
  a.oper_status = oper;
  return a;
}

inline win::testing::NetworkState State(uint32_t connectivity, uint32_t best,
                                        std::vector<win::testing::NetworkAdapter> adapters) {
  win::testing::NetworkState s;
  s.connectivity = connectivity;
  s.best_interface = best;
  s.best_interface_v6 = best;
  s.adapters = std::move(adapters);
  return s;
}

inline win::testing::NetworkState Offline() {
  return State(0, 0, {Adapter(1, win::IF_TYPE_SOFTWARE_LOOPBACK), Adapter(2, 6, win::IfOperStatusDown)});
}
inline win::testing::NetworkState Wired() {
  return State(0x40, 2, {Adapter(1, win::IF_TYPE_SOFTWARE_LOOPBACK), Adapter(2, 6)});
}
inline win::testing::NetworkState Wireless() {
  return State(0x40, 3, {Adapter(1, win::IF_TYPE_SOFTWARE_LOOPBACK), Adapter(3, 71)});
}

// Serves the calling thread's messages until `done` or five seconds pass.
inline bool PumpUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < end) win::PumpMessages(10);
  return done();
}

// Serves them for a while, to let anything still on its way arrive.
inline void PumpFor(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) win::PumpMessages(10);
}

// Every test starts from a forced state and leaves the real one behind.
class ForcedNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { win::testing::ForceNetworkState(Offline()); }
  void TearDown() override { win::testing::StopForcingNetworkState(); }
};

}  // namespace reachability_test

#endif  // NIMBREL_TESTS_NETWORK_REACHABILITY_FORCEDNETWORK_H_
