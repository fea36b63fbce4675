/*
 * Drives the reachability monitor through forced network states and checks what it reports and
 * whom it tells. A forced state is visible to GetStatus at once, while listeners hear of it only
 * when the owner thread pumps its messages. Most tests therefore force a state, pump until the
 * expected number of changes has arrived, then pump a little longer to catch one too many. The
 * later tests stop the monitor at awkward moments: inside a listener, from another thread and
 * under constant changes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "network/reachability/Reachability.h"
#include "network/reachability/ReachabilityImpl.h"
#include "platform/netlist/iphlpapi.h"
#include "platform/user/user.h"
#include "tests/network/reachability/ForcedNetwork.h"

namespace {

using nuvra::network::Reachability;
using nuvra::network::ReachabilityStatus;
using namespace reachability_test;

// Shorthand for expected values. By the table below, status is 2 with internet access, 1 when
// disconnected and 0 for anything between; the type is 1 for wired, 2 for 802.11, 3 for mobile and
// 0 when unknown.
ReachabilityStatus Status(uint32_t status, uint32_t type) {
  ReachabilityStatus s;
  s.status = status;
  s.connection_type = type;
  return s;
}

// What the listeners were told, in order. Touched only by listeners and the
// test body, both on the owner thread, so a listener called elsewhere shows
// up as a race under TSan as well as in `thread`.
struct Change {
  uint32_t id;
  ReachabilityStatus now;
  ReachabilityStatus before;
  uint32_t thread;
};

// Returns a listener that appends to `changes` through a raw pointer, so the vector must still
// exist whenever a change can be delivered.
Reachability::Listener Recorder(std::vector<Change>* changes) {
  return [changes](Reachability&, uint32_t id, ReachabilityStatus now, ReachabilityStatus before) {
    changes->push_back(Change{id, now, before, win::GetCurrentThreadId()});
  };
}

using ReachabilityTest = ForcedNetworkTest;

TEST_F(ReachabilityTest, ConnectivityAndAdaptersMapToStatusAndType) {
  using win::IF_TYPE_SOFTWARE_LOOPBACK;
  using win::IfOperStatusDown;
  struct Case {
    const char* what;
    win::testing::NetworkState state;
    ReachabilityStatus expected;
  };
  // Status comes from the connectivity bits alone, and type from the adapter whose index is the
  // best interface. In 0x441 the bits 0x400 and 0x40 grant internet access and the extra 0x1
  // changes nothing. An adapter that is down or a loopback is passed over, and if none is left the
  // type is 0 while the status stays.
  const Case cases[] = {
      {"disconnected", State(0, 0, {Adapter(1, IF_TYPE_SOFTWARE_LOOPBACK)}), Status(1, 0)},
      {"IPv4 internet, Ethernet", State(0x40, 2, {Adapter(2, 6)}), Status(2, 1)},
      {"IPv6 internet, 3 Mbit Ethernet", State(0x400, 2, {Adapter(2, 62)}), Status(2, 1)},
      {"internet among other bits, 802.11", State(0x441, 2, {Adapter(2, 71)}), Status(2, 2)},
      {"IPv4 without traffic still has a type", State(0x1, 2, {Adapter(2, 243)}), Status(0, 3)},
      {"local network only", State(0x20, 2, {Adapter(2, 6)}), Status(0, 1)},
      {"mobile 184", State(0x40, 2, {Adapter(2, 184)}), Status(2, 3)},
      {"mobile 237", State(0x40, 2, {Adapter(2, 237)}), Status(2, 3)},
      {"mobile 244", State(0x40, 2, {Adapter(2, 244)}), Status(2, 3)},
      {"other link type", State(0x40, 2, {Adapter(2, win::IF_TYPE_PPP)}), Status(2, 0)},
      {"best interface down", State(0x40, 2, {Adapter(2, 6, IfOperStatusDown)}), Status(2, 0)},
      {"no best interface", State(0x40, 0, {Adapter(2, 6)}), Status(2, 0)},
      {"best interface not listed", State(0x40, 3, {Adapter(2, 6)}), Status(2, 0)},
      {"no adapters at all", State(0x40, 2, {}), Status(2, 0)},
      {"loopback with the index is skipped",
       State(0x40, 2, {Adapter(2, IF_TYPE_SOFTWARE_LOOPBACK), Adapter(2, 71)}), Status(2, 2)},
      {"a down adapter with the index is skipped", State(0x40, 2, {Adapter(2, 6, IfOperStatusDown), Adapter(2, 243)}),
       Status(2, 3)},
      {"the first matching adapter decides", State(0x40, 2, {Adapter(1, 71), Adapter(2, 6), Adapter(2, 71)}),
       Status(2, 1)},
  };
  auto monitor = Reachability::Create("https://storage.example.test/api");
  // An online state is forced first, so that {0, 0} can only mean that the monitor is not running.
  win::testing::ForceNetworkState(cases[1].state);
  EXPECT_EQ(monitor->GetStatus(), Status(0, 0)) << "not monitoring yet";
  ASSERT_TRUE(monitor->Start());
  for (const Case& c : cases) {
    win::testing::ForceNetworkState(c.state);
    // Nothing is pumped in this loop: reading the status does not depend on the owner's message
    // loop.
    EXPECT_EQ(monitor->GetStatus(), c.expected) << c.what;
  }
  monitor->Stop();
  EXPECT_EQ(monitor->GetStatus(), Status(0, 0)) << "stopped";
}

// Ids run 1, 2, 3; a removed listener keeps the others in order; one change
// that moves both the status and the type reaches each listener once; a
// listener removed by an earlier one during a change is not called for it.
TEST_F(ReachabilityTest, ChangesReachListenersOnTheOwnerThread) {
  std::vector<Change> changes;
  auto monitor = Reachability::CreateWithoutHost();
  bool remove_third = false;
  uint32_t third = 0;
  // The removal is switched on later through `remove_third`, so the same listener serves both the
  // plain delivery and the one that changes the list while it is being walked.
  const uint32_t first = monitor->AddListener([&](Reachability& m, uint32_t id, ReachabilityStatus now,
                                                  ReachabilityStatus before) {
    if (remove_third) m.RemoveListener(third);
    Recorder(&changes)(m, id, now, before);
  });
  const uint32_t second = monitor->AddListener(Recorder(&changes));
  third = monitor->AddListener(Recorder(&changes));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(third, 3u);
  monitor->RemoveListener(second);
  // An id that was never given out is ignored.
  monitor->RemoveListener(77);
  ASSERT_TRUE(monitor->Start());
  // The status can already be read as offline here, yet the first change delivered still names {0,
  // 0} as the state before.
  EXPECT_EQ(monitor->GetStatus(), Status(1, 0));

  win::testing::ForceNetworkState(Wired());
  ASSERT_TRUE(PumpUntil([&] { return changes.size() >= 2; }));
  // The wait above ends at two records; the extra pumping would bring a third if status and type
  // were told separately.
  PumpFor(std::chrono::milliseconds(100));
  ASSERT_EQ(changes.size(), 2u);
  const uint32_t owner = win::GetCurrentThreadId();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(changes[i].id, i == 0 ? first : third);
    EXPECT_EQ(changes[i].now, Status(2, 1));
    EXPECT_EQ(changes[i].before, Status(0, 0)) << "the first change starts from {0, 0}";
    EXPECT_EQ(changes[i].thread, owner);
  }

  // Other bits, same status and type: nothing to tell.
  win::testing::ForceNetworkState(State(0x441, 2, Wired().adapters));
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(changes.size(), 2u);

  // The first listener now removes the third before its turn, so this change adds one record, 2 +
  // 1 = 3, and not two.
  remove_third = true;
  win::testing::ForceNetworkState(Offline());
  ASSERT_TRUE(PumpUntil([&] { return changes.size() >= 3; }));
  PumpFor(std::chrono::milliseconds(50));
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[2].id, first);
  EXPECT_EQ(changes[2].now, Status(1, 0));
  EXPECT_EQ(changes[2].before, Status(2, 1));

  monitor->Stop();
  // Going from offline to wireless would be a change worth telling, so silence here is due to
  // Stop.
  win::testing::ForceNetworkState(Wireless());
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(changes.size(), 3u) << "no listener after Stop";
}

TEST_F(ReachabilityTest, StartTwiceStopWithoutStartAndRestartAfterStop) {
  // A monitor that never ran can be stopped, even twice, and still reads {0, 0}.
  auto idle = Reachability::CreateWithoutHost();
  idle->Stop();
  idle->Stop();
  EXPECT_EQ(idle->GetStatus(), Status(0, 0));

  std::vector<Change> changes;
  auto monitor = Reachability::CreateWithoutHost();
  monitor->AddListener(Recorder(&changes));
  ASSERT_TRUE(monitor->Start());
  // Starting a running monitor succeeds but must not subscribe twice, or the next change would be
  // recorded twice.
  ASSERT_TRUE(monitor->Start());
  win::testing::ForceNetworkState(Wireless());
  ASSERT_TRUE(PumpUntil([&] { return !changes.empty(); }));
  PumpFor(std::chrono::milliseconds(100));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].now, Status(2, 2));

  monitor->Stop();
  ASSERT_TRUE(monitor->Start()) << "a stopped monitor starts again";
  EXPECT_EQ(monitor->GetStatus(), Status(2, 2));
  // Added after the restart and still not called: after a Stop only the status comes back, not the
  // delivery to listeners.
  monitor->AddListener(Recorder(&changes));
  win::testing::ForceNetworkState(Wired());
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(changes.size(), 1u) << "but calls no listener any more";
  EXPECT_EQ(monitor->GetStatus(), Status(2, 1));
  monitor->Stop();
}

// A listener that stops the monitor and lets go of it: the listeners after
// it are not called, and the monitor goes once the change is delivered.
TEST_F(ReachabilityTest, StopFromAListenerDuringDelivery) {
  std::vector<Change> changes;
  auto monitor = Reachability::CreateWithoutHost();
  // Watches the monitor's lifetime without extending it.
  std::weak_ptr<Reachability> weak = monitor;
  monitor->AddListener([&](Reachability& m, uint32_t id, ReachabilityStatus now, ReachabilityStatus before) {
    Recorder(&changes)(m, id, now, before);
    m.Stop();
    // Drops the test's own reference while the listener is still running. The delivery has to keep
    // the monitor alive until the call returns, or this closure would be destroyed under its own
    // feet.
    monitor.reset();
  });
  monitor->AddListener(Recorder(&changes));
  ASSERT_TRUE(monitor->Start());
  win::testing::ForceNetworkState(Wired());
  // Expiry shows that the delivery let go of the monitor afterwards and that no other owner is
  // left.
  ASSERT_TRUE(PumpUntil([&] { return weak.expired(); }));
  PumpFor(std::chrono::milliseconds(50));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].id, 1u);
}

// Another thread stops the monitor while its owner is inside a listener.
TEST_F(ReachabilityTest, StopFromAnotherThreadDuringDelivery) {
  std::vector<Change> changes;
  auto monitor = Reachability::CreateWithoutHost();
  std::promise<void> stopped;
  std::future<void> stopped_future = stopped.get_future();
  std::thread stopper;
  monitor->AddListener([&](Reachability& m, uint32_t id, ReachabilityStatus now, ReachabilityStatus before) {
    Recorder(&changes)(m, id, now, before);
    stopper = std::thread([&] {
      monitor->Stop();
      stopped.set_value();
    });
    // Holds the owner inside the listener until Stop has returned on the other thread. A Stop that
    // waited for the running delivery, or needed a lock held during it, would hang here.
    stopped_future.wait();
  });
  monitor->AddListener(Recorder(&changes));
  ASSERT_TRUE(monitor->Start());
  win::testing::ForceNetworkState(Wired());
  // `stopper` is assigned and tested on the owner thread alone, so polling it needs no lock. It
  // must be joined before it goes out of scope.
  ASSERT_TRUE(PumpUntil([&] { return stopper.joinable(); }));
  stopper.join();
  win::testing::ForceNetworkState(Wireless());
  PumpFor(std::chrono::milliseconds(100));
  // One record: the second listener was skipped in the interrupted delivery, and the wireless
  // change came after the stop.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].id, 1u);
}

// Changes keep coming from the event thread and the status is read on
// another while the owner starts and stops the monitor.
TEST_F(ReachabilityTest, StartAndStopWhileChangesArriveAndOthersRead) {
  auto monitor = Reachability::CreateWithoutHost();
  std::vector<Change> changes;
  monitor->AddListener(Recorder(&changes));
  std::atomic<bool> done{false};
  std::thread toggler([&] {
    for (int i = 0; !done; ++i) {
      // Even steps are offline and odd ones wired, so each step differs from the last in status
      // and type.
      win::testing::ForceNetworkState(i % 2 ? Wired() : Offline());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread reader([&] {
    while (!done) {
      const ReachabilityStatus s = monitor->GetStatus();
      // Any of the known values may come up here, including those of a stopped monitor; the point
      // is to read while others write.
      EXPECT_LE(s.status, 2u);
    }
  });
  // Ten starts without a stop between them: all but the first find the monitor already running.
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(monitor->Start());
    PumpFor(std::chrono::milliseconds(10));
  }
  monitor->Stop();
  // Then five full cycles, each of which ends while changes are still coming in.
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(monitor->Start());
    PumpFor(std::chrono::milliseconds(5));
    monitor->Stop();
  }
  // Both threads loop until this is set, so it has to come before the joins. They capture locals
  // by reference and must have ended before the test returns.
  done = true;
  toggler.join();
  reader.join();
  for (const Change& c : changes) EXPECT_EQ(c.thread, win::GetCurrentThreadId());
}

// A platform part whose start throws, as a failing system call would.
class ThrowingMonitor final : public nuvra::network::ReachabilityImpl {
 public:
  // Hands the object its own shared pointer right after construction, because no such pointer
  // exists yet inside the constructor. The private constructor leaves this as the only way to make
  // one.
  static std::shared_ptr<ThrowingMonitor> Create() {
    std::shared_ptr<ThrowingMonitor> m(new ThrowingMonitor);
    m->SetSelf(m);
    return m;
  }
  ReachabilityStatus GetStatus() override { return {}; }

 private:
  ThrowingMonitor() = default;
  bool StartMonitoring() override { throw std::runtime_error("no network list"); }
  bool StopMonitoring() override { return true; }
};

// The exception must not leave Start: the caller sees false, and Stop can still be called
// afterwards.
TEST_F(ReachabilityTest, ErrorsOutOfStartAnswerFalse) {
  auto monitor = ThrowingMonitor::Create();
  EXPECT_FALSE(monitor->Start());
  monitor->Stop();
}

// Without its wake-up window the monitor still reads the status; changes
// are dropped.
TEST_F(ReachabilityTest, WithoutAWindowTheStatusCanStillBeRead) {
  // Returns an error for the window creation only; 0 lets every other call go ahead.
  win::testing::SetUserFaultHook([](std::string_view call) -> uint32_t {
    return call == "CreateWindowExW" ? 8 : 0;
  });
  auto monitor = Reachability::CreateWithoutHost();
  // The hook is needed only while the monitor is being created, which is when the window is made.
  // Start then runs with no faults.
  win::testing::SetUserFaultHook({});
  std::vector<Change> changes;
  monitor->AddListener(Recorder(&changes));
  ASSERT_TRUE(monitor->Start());
  win::testing::ForceNetworkState(Wired());
  PumpFor(std::chrono::milliseconds(50));
  // The status is read directly, whereas telling listeners needs the window to wake the owner
  // thread.
  EXPECT_EQ(monitor->GetStatus(), Status(2, 1));
  EXPECT_TRUE(changes.empty());
  monitor->Stop();
}

// Uses TEST and not the fixture, so no state is forced and the system itself is asked. The outcome
// depends on the machine, so only the ranges are checked: status 0 to 2 and type 0 to 3.
TEST(Reachability, RealStateQuery) {
  auto monitor = Reachability::CreateWithoutHost();
  EXPECT_EQ(monitor->GetStatus(), Status(0, 0));
  ASSERT_TRUE(monitor->Start());
  const ReachabilityStatus s = monitor->GetStatus();
  EXPECT_LE(s.status, 2u);
  EXPECT_LE(s.connection_type, 3u);
  PumpFor(std::chrono::milliseconds(20));
  monitor->Stop();
}

}  // namespace
