/*
 * Checks the yes-or-no view of the network that CNetworkReachability gives on top of a monitor.
 * Start stores the host and begins monitoring, IsReachable reads the current status, and Stop
 * clears both. The fixture forces an offline state first, so each positive answer comes from a
 * state that the test itself has set.
 */
#include <gtest/gtest.h>

#include "network/CNetworkReachability.h"
#include "platform/netlist/NetworkListManager.h"
#include "platform/netlist/iphlpapi.h"
#include "tests/network/reachability/ForcedNetwork.h"

namespace {

using namespace reachability_test;

using CNetworkReachabilityTest = ForcedNetworkTest;

TEST_F(CNetworkReachabilityTest, ReachableOnlyWhenTheStatusSaysSo) {
  CNetworkReachability reachability;
  EXPECT_FALSE(reachability.IsReachable()) << "never started";
  ASSERT_TRUE(reachability.Start("https://storage.example.test/api"));
  EXPECT_EQ(reachability.GetHost(), "https://storage.example.test/api");

  struct Case {
    uint32_t connectivity;
    bool reachable;
  };
  // Only the two internet bits, 0x40 for IPv4 and 0x400 for IPv6, count as reachable. A link with
  // no traffic, a subnet or a local network does not.
  const Case cases[] = {{0x0, false}, {0x1, false}, {0x20, false}, {0x40, true}, {0x400, true}, {0x10, false}};
  for (const Case& c : cases) {
    // A link of no known type: the type plays no part.
    win::testing::ForceNetworkState(State(c.connectivity, 2, {Adapter(2, win::IF_TYPE_PPP)}));
    EXPECT_EQ(reachability.IsReachable(), c.reachable) << std::hex << c.connectivity;
  }
  // Back to the system's state, which the started monitor keeps cached.
  win::testing::StopForcingNetworkState();
  // The machine running the test may be online or not, so the expected answer is worked out from
  // the system's own bits.
  const uint32_t system = nimbrel::platform::SystemNetworkState().connectivity;
  EXPECT_EQ(reachability.IsReachable(), (system & (win::NLM_CONNECTIVITY_IPV4_INTERNET |
                                                   win::NLM_CONNECTIVITY_IPV6_INTERNET)) != 0);

  reachability.Stop();
  EXPECT_TRUE(reachability.GetHost().empty());
  EXPECT_FALSE(reachability.IsReachable()) << "a stopped monitor reads {0, 0}";
}

TEST_F(CNetworkReachabilityTest, StopWithoutStartAndStartAgain) {
  CNetworkReachability reachability;
  // Stop is allowed before any Start, and twice in a row further down.
  reachability.Stop();
  ASSERT_TRUE(reachability.Start(""));
  EXPECT_TRUE(reachability.GetHost().empty());
  win::testing::ForceNetworkState(Wired());
  // A second Start without a Stop between them succeeds and replaces the host.
  ASSERT_TRUE(reachability.Start("https://other.example.test"));
  EXPECT_EQ(reachability.GetHost(), "https://other.example.test");
  EXPECT_TRUE(reachability.IsReachable());
  PumpFor(std::chrono::milliseconds(20));
  reachability.Stop();
  reachability.Stop();
  ASSERT_TRUE(reachability.Start("https://again.example.test"));
  EXPECT_TRUE(reachability.IsReachable()) << "a new monitor after Stop";
  reachability.Stop();
}

}  // namespace
