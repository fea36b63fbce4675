/*
 * Compares successive snapshots of the network state and calls the registered sinks when they
 * differ. The first successful Advise starts a thread that sleeps in poll on an eventfd (forced
 * states, shutdown) and a netlink socket (kernel changes), then takes a new snapshot and passes it
 * with the last one to Deliver. mutex_ guards the sink list; delivery_ is held while sinks run,
 * and where both are needed delivery_ is taken first. Sinks are called without mutex_, so they may
 * call Advise and Unadvise.
 */
#include "platform/netlist/NetworkListManager.h"

#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <tuple>
#include <utility>

#include "platform/netlist/NetlinkSocket.h"

namespace win {
namespace {

using nimbrel::platform::NetworkState;

constexpr uint32_t kGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

// What a connection event reports on: the default route's interface and
// what it is.
std::tuple<uint32_t, uint32_t, uint32_t> ConnectionOf(const NetworkState& state) {
  for (const auto& a : state.adapters) {
    if (a.if_index == state.best_interface) return {a.if_index, a.if_type, a.oper_status};
  }
  // With no adapter entry for the interface, its index alone still shows a change.
  return {state.best_interface, 0, 0};
}

void DrainEventFd(int fd) {
  uint64_t value;
  // One read sets the counter back to 0 however many wakes it holds; at 0 the nonblocking read
  // fails with EAGAIN, which ends the loop.
  while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

}  // namespace

NetworkListManager::NetworkListManager() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  nimbrel::platform::AddWatcher(this);
}

NetworkListManager::~NetworkListManager() {
  nimbrel::platform::RemoveWatcher(this);
  // Set before Wake, so that the woken thread sees it.
  stopping_ = true;
  Wake();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock but joined without it: Deliver needs mutex_, so joining while
    // holding it could deadlock.
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.join();
    nimbrel::platform::ReleaseStateCache();
  }
  if (wake_ >= 0) close(wake_);
}

HRESULT NetworkListManager::GetConnectivity(uint32_t* connectivity) const {
  if (connectivity == nullptr) return E_POINTER;
  *connectivity = nimbrel::platform::CurrentConnectivity();
  return S_OK;
}

HRESULT NetworkListManager::Advise(INetworkListManagerEvents* sink, uint32_t* cookie) {
  if (sink == nullptr) return E_POINTER;
  return AddSink(Sink{0, sink, nullptr}, cookie);
}

HRESULT NetworkListManager::Advise(INetworkConnectionEvents* sink, uint32_t* cookie) {
  if (sink == nullptr) return E_POINTER;
  return AddSink(Sink{0, nullptr, sink}, cookie);
}

HRESULT NetworkListManager::AddSink(Sink sink, uint32_t* cookie) {
  if (cookie == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!thread_.joinable()) {
    if (wake_ < 0) return E_FAIL;
    auto events = std::make_unique<nimbrel::platform::NetlinkSocket>(kGroups);
    if (!events->valid()) return E_FAIL;
    // Set before the thread starts, since Run uses events_ without the lock. mutex_ stays held
    // until the new sink is in the list.
    events_ = std::move(events);
    // Bound: from now on every change reaches the event thread, which keeps
    // the process's cached state true. A state known already is the base;
    // otherwise the system's, which the thread reads first, off the caller's
    // thread (a state forced meanwhile then counts as a change).
    nimbrel::platform::HoldStateCache();
    try {
      thread_ = std::thread(&NetworkListManager::Run, this, nimbrel::platform::KnownNetworkState());
    } catch (const std::system_error&) {
      nimbrel::platform::ReleaseStateCache();
      return E_FAIL;
    }
  }
  // 0xFFFFFFFF wraps to 0, which is skipped and gives 1.
  if (++last_cookie_ == 0) ++last_cookie_;
  sink.cookie = last_cookie_;
  sinks_.push_back(sink);
  *cookie = sink.cookie;
  return S_OK;
}

HRESULT NetworkListManager::Unadvise(uint32_t cookie) {
  bool on_event_thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    on_event_thread = thread_.get_id() == std::this_thread::get_id();
  }
  // From another thread, wait for a delivery under way to finish.
  std::unique_lock<std::mutex> delivery(delivery_, std::defer_lock);
  // On the event thread Deliver holds delivery_ already, and locking it again would deadlock. A
  // sink must not wait for another thread that is in Unadvise, as that thread waits for the sink
  // to return.
  if (!on_event_thread) delivery.lock();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if (it->cookie == cookie) {
      sinks_.erase(it);
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

void NetworkListManager::ForcedStateChanged() { Wake(); }

void NetworkListManager::Wake() {
  if (wake_ < 0) return;
  uint64_t one = 1;
  while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void NetworkListManager::Run(std::optional<NetworkState> base) {
  NetworkState last = base ? std::move(*base) : nimbrel::platform::SystemNetworkState();
  pollfd fds[2] = {{wake_, POLLIN, 0}, {events_->fd(), POLLIN, 0}};
  while (!stopping_) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_) return;
    // Emptied before the state is read, so a Wake that comes during the reading makes the next
    // poll return at once.
    if (fds[0].revents & POLLIN) DrainEventFd(wake_);
    if (fds[1].revents & POLLIN) {
      // The cached state is stale from the first message on; a link change
      // comes as a burst of them: let it settle.
      nimbrel::platform::DropCachedState();
      events_->Drain();
      // Ends at 50 ms of silence or after ten rounds, so a steady stream of messages delays the
      // comparison by about half a second at most.
      for (int i = 0; i < 10 && !stopping_; ++i) {
        pollfd more{events_->fd(), POLLIN, 0};
        if (poll(&more, 1, 50) <= 0) break;
        events_->Drain();
      }
      if (stopping_) return;
    }
    NetworkState now = nimbrel::platform::CurrentNetworkState();
    Deliver(last, now);
    last = std::move(now);
  }
}

bool NetworkListManager::StillAdvised(uint32_t cookie) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Sink& s : sinks_) {
    if (s.cookie == cookie) return true;
  }
  return false;
}

void NetworkListManager::Deliver(const NetworkState& before, const NetworkState& now) {
  const bool connectivity_changed = before.connectivity != now.connectivity;
  // A default route moving from interface 3 to 2 with the same bits gets past this test, but then
  // only the connection sinks are called.
  if (!connectivity_changed && ConnectionOf(before) == ConnectionOf(now)) return;
  std::lock_guard<std::mutex> delivery(delivery_);
  std::vector<Sink> sinks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, because sinks may change the list while it is walked; one added meanwhile is first
    // called for a later change.
    sinks = sinks_;
  }
  for (const Sink& s : sinks) {
    if (stopping_) return;
    if (!StillAdvised(s.cookie)) continue;  // unadvised by an earlier sink
    if (s.list != nullptr && connectivity_changed) s.list->ConnectivityChanged(now.connectivity);
    if (s.connection != nullptr) s.connection->NetworkConnectionConnectivityChanged(now.best_interface, now.connectivity);
  }
}

}  // namespace win
