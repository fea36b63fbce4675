/*
 * Tests the network queries and change events, first against the real host and then against forced
 * states. Forcing a state overrides what the free functions and the managers answer, and a change
 * from the state before it reaches advised sinks on a separate event thread. Sinks therefore guard
 * their data with a mutex and signal a condition variable that the test thread waits on. A forced
 * state outlasts the manager that saw it, so tests that force one end by stopping it. The cache
 * test also relies on a manager being advised, since the cache exists only while one watches.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/netlist/NetworkListManager.h"
#include "platform/netlist/iphlpapi.h"
#include "platform/text/utf.h"

namespace {

using namespace win;

// Asks for the size with a null buffer, checks that a buffer one byte short is refused, then reads
// the list. If the first call answers anything but overflow, such as ERROR_NO_DATA, the vector is
// empty and *result tells why.
std::vector<IP_ADAPTER_ADDRESSES> Adapters(uint32_t* result) {
  uint32_t size = 0;
  *result = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
  if (*result != ERROR_BUFFER_OVERFLOW) return {};
  std::vector<unsigned char> buffer(size);
  uint32_t small = size - 1;
  EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &small),
            ERROR_BUFFER_OVERFLOW);
  // The refused call wrote the needed size back over the short one.
  EXPECT_EQ(small, size);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  *result = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size);
  std::vector<IP_ADAPTER_ADDRESSES> out;
  for (auto* a = list; *result == ERROR_SUCCESS && a != nullptr; a = a->Next) {
    EXPECT_EQ(a->Length, sizeof(IP_ADAPTER_ADDRESSES));
    EXPECT_EQ(nimbrel::text::Utf16ToUtf8(a->FriendlyName), a->AdapterName);
    // This is a shallow copy, and the buffer is gone after the return. Callers walk the vector and
    // must not follow Next.
    out.push_back(*a);
    out.back().AdapterName = nullptr;
    out.back().FriendlyName = nullptr;  // they point into the buffer
  }
  return out;
}

uint32_t BestInterface(uint32_t* index) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  return GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&any), index);
}

TEST(Netlist, RealStateIsConsistent) {
  NetworkListManager manager;
  uint32_t connectivity = 0;
  ASSERT_EQ(manager.GetConnectivity(&connectivity), S_OK);
  uint32_t result = 0;
  std::vector<IP_ADAPTER_ADDRESSES> adapters = Adapters(&result);
  ASSERT_EQ(result, ERROR_SUCCESS);
  bool loopback = false;
  for (const auto& a : adapters) loopback |= a.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
  EXPECT_TRUE(loopback);

  uint32_t best = 0;
  uint32_t r = BestInterface(&best);
  // The host's network is not known in advance, so the two answers are checked against each other:
  // IPv4 internet requires a best interface, and its absence requires ERROR_NOT_FOUND.
  if (connectivity & NLM_CONNECTIVITY_IPV4_INTERNET) {
    ASSERT_EQ(r, ERROR_SUCCESS);
    bool found = false;
    for (const auto& a : adapters) {
      if (a.IfIndex != best) continue;
      found = true;
      EXPECT_EQ(a.OperStatus, IfOperStatusUp);
      EXPECT_NE(a.IfType, IF_TYPE_SOFTWARE_LOOPBACK);
    }
    EXPECT_TRUE(found) << "the default route's interface is listed";
  } else {
    EXPECT_EQ(r, ERROR_NOT_FOUND);
  }

  sockaddr_in somewhere{};
  somewhere.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.1", &somewhere.sin_addr);
  // A valid address of a supported family is still refused when it names one particular host, with
  // a different error than a wrong family gets.
  EXPECT_EQ(GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&somewhere), &best), ERROR_NOT_SUPPORTED);
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(GetBestInterfaceEx(&other, &best), ERROR_INVALID_PARAMETER);
  uint32_t size = 0;
  EXPECT_EQ(GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(manager.GetConnectivity(nullptr), E_POINTER);
}

TEST(Netlist, ForcedStateAnswersEveryCall) {
  win::testing::NetworkState state;
  state.connectivity = NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_LOCALNETWORK;
  state.best_interface = 7;
  state.adapters = {{1, "lo", IF_TYPE_SOFTWARE_LOOPBACK, IfOperStatusUp}, {7, "wlan0", IF_TYPE_IEEE80211, IfOperStatusUp}};
  // No manager exists yet: the state is held apart from them, so the one created below and the
  // free functions both see it.
  win::testing::ForceNetworkState(state);

  uint32_t connectivity = 0, best = 0, result = 0;
  EXPECT_EQ(NetworkListManager().GetConnectivity(&connectivity), S_OK);
  EXPECT_EQ(connectivity, state.connectivity);
  EXPECT_EQ(BestInterface(&best), ERROR_SUCCESS);
  EXPECT_EQ(best, 7u);
  std::vector<IP_ADAPTER_ADDRESSES> adapters = Adapters(&result);
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[1].IfIndex, 7u);
  EXPECT_EQ(adapters[1].IfType, IF_TYPE_IEEE80211);

  // Index 0 stands for no best interface, and the lookup then reports ERROR_NOT_FOUND.
  state.best_interface = 0;
  state.adapters.clear();
  win::testing::ForceNetworkState(state);
  EXPECT_EQ(BestInterface(&best), ERROR_NOT_FOUND);
  // With no adapters the size query itself fails, so the helper returns early and just the result
  // matters.
  Adapters(&result);
  EXPECT_EQ(result, ERROR_NO_DATA);
  win::testing::StopForcingNetworkState();
}

// Records events from both sink kinds, with the threads they came on.
class Recorder : public INetworkListManagerEvents, public INetworkConnectionEvents {
 public:
  HRESULT ConnectivityChanged(uint32_t connectivity) override {
    Add("list " + std::to_string(connectivity));
    return S_OK;
  }
  HRESULT NetworkConnectionConnectivityChanged(uint32_t id, uint32_t connectivity) override {
    Add("connection " + std::to_string(id) + " " + std::to_string(connectivity));
    return S_OK;
  }

  // Waits until `n` events came (or a second passed), then takes them.
  std::vector<std::string> Take(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Gives up after five seconds and returns whatever came, so a missing event shows up as a
    // mismatch in the caller and not as a hang.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= n; });
    // For n of 0 the wait above ends at once, so this one leaves time for an unwanted event to
    // arrive. An event ends it early and is returned, which fails the caller's comparison.
    if (n == 0) changed_.wait_for(lock, std::chrono::milliseconds(150));
    // Moving out leaves the member empty, so the next Take sees just newer events. The lock is
    // still held while this happens.
    return std::move(events_);
  }
  std::set<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    // Take does not clear this set, so it gathers the threads of the whole test.
    threads_.insert(std::this_thread::get_id());
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::set<std::thread::id> threads_;
};

// Interface 4 is both listed and best, which is why connection events carry the id 4. Callers vary
// the connectivity bits and the link type.
win::testing::NetworkState Wired(uint32_t connectivity, uint32_t type = IF_TYPE_ETHERNET_CSMACD) {
  win::testing::NetworkState s;
  s.connectivity = connectivity;
  s.best_interface = 4;
  s.adapters = {{1, "lo", IF_TYPE_SOFTWARE_LOOPBACK, IfOperStatusUp}, {4, "eth9", type, IfOperStatusUp}};
  return s;
}

TEST(Netlist, ForcedChangesFireEventsOnTheEventThread) {
  Recorder recorder;
  uint32_t list_cookie = 0, connection_cookie = 0;
  {
    NetworkListManager manager;
    // The casts pick the Advise overload, because Recorder implements both sink interfaces.
    ASSERT_EQ(manager.Advise(static_cast<INetworkListManagerEvents*>(&recorder), &list_cookie), S_OK);
    ASSERT_EQ(manager.Advise(static_cast<INetworkConnectionEvents*>(&recorder), &connection_cookie), S_OK);
    EXPECT_NE(list_cookie, connection_cookie);

    // Events carry the bits in decimal: 0x40 reads 64 and 0x440 reads 1088. The order of the steps
    // matters, since each is compared with the state before it. The fourth keeps the bits of the
    // third but changes the link type, so the connection sink alone hears of it.
    struct Step {
      win::testing::NetworkState state;
      std::vector<std::string> events;
    } steps[] = {
        {Wired(0x40), {"list 64", "connection 4 64"}},
        {Wired(0x440), {"list 1088", "connection 4 1088"}},
        {Wired(0x440), {}},                                                  // no change, no event
        {Wired(0x440, IF_TYPE_WWANPP), {"connection 4 1088"}},              // same bits, other link
        {Wired(NLM_CONNECTIVITY_DISCONNECTED), {"list 0", "connection 4 0"}},
    };
    for (const Step& step : steps) {
      win::testing::ForceNetworkState(step.state);
      EXPECT_EQ(recorder.Take(step.events.size()), step.events);
    }

    ASSERT_EQ(manager.Unadvise(list_cookie), S_OK);
    EXPECT_EQ(manager.Unadvise(list_cookie), CONNECT_E_NOCONNECTION);
    win::testing::ForceNetworkState(Wired(0x40));
    // The state was disconnected before, so this is a real change, and the missing list event is
    // due to the Unadvise.
    EXPECT_EQ(recorder.Take(1), std::vector<std::string>{"connection 4 64"});
    EXPECT_EQ(manager.Advise(static_cast<INetworkListManagerEvents*>(nullptr), &list_cookie), E_POINTER);
  }  // joins the event thread
  win::testing::ForceNetworkState(Wired(0x400));
  EXPECT_EQ(recorder.Take(0), std::vector<std::string>{});
  win::testing::StopForcingNetworkState();

  std::set<std::thread::id> threads = recorder.threads();
  // One thread served both sinks through all steps, and it was not the one that forced the states.
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// While a manager watches the kernel, the system's state is read once and
// answered from memory by every call; a notification drops it, the next call
// reads it again; a forced state still wins; with the manager gone nothing is
// cached any more.
TEST(Netlist, TheSystemStateIsCachedWhileAManagerWatches) {
  using nimbrel::platform::KnownNetworkState;
  using nimbrel::platform::SystemNetworkState;
  EXPECT_FALSE(KnownNetworkState()) << "nothing watches yet";
  {
    Recorder recorder;  // outlives the manager's event thread
    NetworkListManager manager;
    uint32_t cookie = 0;
    ASSERT_EQ(manager.Advise(static_cast<INetworkListManagerEvents*>(&recorder), &cookie), S_OK);
    // After this call the state must be in the cache, and KnownNetworkState has to give back the
    // same values.
    const nimbrel::platform::NetworkState read = SystemNetworkState();
    const std::optional<nimbrel::platform::NetworkState> known = KnownNetworkState();
    ASSERT_TRUE(known);
    EXPECT_EQ(known->connectivity, read.connectivity);
    EXPECT_EQ(known->best_interface, read.best_interface);
    EXPECT_EQ(known->adapters.size(), read.adapters.size());
    uint32_t connectivity = 0, result = 0;
    EXPECT_EQ(manager.GetConnectivity(&connectivity), S_OK);
    EXPECT_EQ(connectivity, read.connectivity);
    EXPECT_EQ(Adapters(&result).size(), read.adapters.size());

    nimbrel::platform::DropCachedState();  // as a notification does
    EXPECT_EQ(SystemNetworkState().connectivity, read.connectivity);
    EXPECT_TRUE(KnownNetworkState()) << "read again and kept";

    win::testing::ForceNetworkState(Wired(0x40));
    EXPECT_EQ(manager.GetConnectivity(&connectivity), S_OK);
    EXPECT_EQ(connectivity, 0x40u);
    win::testing::StopForcingNetworkState();
    // The system's bits return once forcing stops, so the forced state did not replace them for
    // good.
    EXPECT_EQ(manager.GetConnectivity(&connectivity), S_OK);
    EXPECT_EQ(connectivity, read.connectivity);
  }
  EXPECT_FALSE(KnownNetworkState()) << "no watcher, no cache";
}

// A sink may unadvise itself from its own callback.
class SelfRemoving : public INetworkListManagerEvents {
 public:
  NetworkListManager* manager = nullptr;
  uint32_t cookie = 0;
  std::mutex mutex;
  std::condition_variable done;
  // E_FAIL marks that the callback has not reported yet, and the test waits for it to change.
  HRESULT result = E_FAIL;
  HRESULT ConnectivityChanged(uint32_t) override {
    // This runs inside the delivery of an event, so Unadvise must not wait for the running
    // callback to end, or the event thread would wait for itself.
    HRESULT r = manager->Unadvise(cookie);
    // Taken after Unadvise returns, so the sink's own lock is not held during the call. Setting
    // result under it keeps the waiting test from missing the signal.
    std::lock_guard<std::mutex> lock(mutex);
    result = r;
    done.notify_all();
    return S_OK;
  }
};

TEST(Netlist, SinkUnadvisesFromItsCallback) {
  NetworkListManager manager;
  SelfRemoving sink;
  // The callback reads manager and cookie on the event thread, so both are filled in before the
  // state is forced.
  sink.manager = &manager;
  ASSERT_EQ(manager.Advise(&sink, &sink.cookie), S_OK);
  win::testing::ForceNetworkState(Wired(0x40));
  {
    std::unique_lock<std::mutex> lock(sink.mutex);
    EXPECT_TRUE(sink.done.wait_for(lock, std::chrono::seconds(5), [&] { return sink.result != E_FAIL; }));
    EXPECT_EQ(sink.result, S_OK);
  }
  win::testing::StopForcingNetworkState();
}

}  // namespace
