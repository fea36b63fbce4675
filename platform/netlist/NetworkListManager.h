// The Network List Manager: the machine's connectivity and its change
// events, with the Windows behaviour each call keeps. An object stands for
// the COM instance Windows creates with CLSID_NetworkListManager; making one
// cannot fail and starts nothing.
//
// Connectivity bits: IPv4 (IPv6) internet while a default route of that
// family runs over an interface that is up; otherwise local network while
// such an interface holds an address of that family beyond link-local, no
// traffic while it holds only a link-local one; 0 (disconnected) when none.
//
// Events come on the object's own event thread, started by the first Advise
// and joined by the destructor; while it runs, the process's network state
// is cached and kept true by it (NetworkState.h), so the calls here and in
// iphlpapi.h answer from memory: ConnectivityChanged when the bits change,
// NetworkConnectionConnectivityChanged when the bits, the default route's
// interface or that interface's type or state change. Netlink notifications
// of links, addresses and routes (coalesced over 50 ms) and forced test
// states (iphlpapi.h) both lead to a fresh comparison. The calls are safe
// from any thread.
#ifndef NIMBREL_PLATFORM_NETLIST_NETWORKLISTMANAGER_H_
#define NIMBREL_PLATFORM_NETLIST_NETWORKLISTMANAGER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/netlist/NetworkState.h"
#include "platform/com/hresult.h"

namespace nimbrel::platform {
class NetlinkSocket;
}  // namespace nimbrel::platform

namespace win {

constexpr uint32_t NLM_CONNECTIVITY_DISCONNECTED = 0x0000;
constexpr uint32_t NLM_CONNECTIVITY_IPV4_NOTRAFFIC = 0x0001;
constexpr uint32_t NLM_CONNECTIVITY_IPV6_NOTRAFFIC = 0x0002;
constexpr uint32_t NLM_CONNECTIVITY_IPV4_SUBNET = 0x0010;
constexpr uint32_t NLM_CONNECTIVITY_IPV4_LOCALNETWORK = 0x0020;
constexpr uint32_t NLM_CONNECTIVITY_IPV4_INTERNET = 0x0040;
constexpr uint32_t NLM_CONNECTIVITY_IPV6_SUBNET = 0x0100;
constexpr uint32_t NLM_CONNECTIVITY_IPV6_LOCALNETWORK = 0x0200;
constexpr uint32_t NLM_CONNECTIVITY_IPV6_INTERNET = 0x0400;

constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);

// Event sinks; the caller keeps a sink alive until it is unadvised. Answers
// are not looked at.
class INetworkListManagerEvents {
 public:
  virtual HRESULT ConnectivityChanged(uint32_t new_connectivity) = 0;

 protected:
  ~INetworkListManagerEvents() = default;
};

class INetworkConnectionEvents {
 public:
  // `connection_id` is the interface index of the default route (0: none);
  // Windows passes a connection GUID, which its callers here ignore.
  virtual HRESULT NetworkConnectionConnectivityChanged(uint32_t connection_id, uint32_t new_connectivity) = 0;

 protected:
  ~INetworkConnectionEvents() = default;
};

class NetworkListManager : private nimbrel::platform::ForcedStateWatcher {
 public:
  NetworkListManager();
  // Ends event delivery: joins the event thread, so no sink is called after
  // it returns. Not to be run from a sink.
  ~NetworkListManager();
  NetworkListManager(const NetworkListManager&) = delete;
  NetworkListManager& operator=(const NetworkListManager&) = delete;

  // The bits above, read afresh. E_POINTER for a null out-pointer.
  HRESULT GetConnectivity(uint32_t* connectivity) const;

  // Registers a sink and gives its cookie (never 0). The state at this call
  // is the base of the first comparison: the one known (forced, or cached by
  // a live manager), else the system's, which the event thread reads first;
  // the call itself reads nothing. E_POINTER for a null argument,
  // E_FAIL when change notifications cannot be had (no netlink socket or
  // thread).
  HRESULT Advise(INetworkListManagerEvents* sink, uint32_t* cookie);
  HRESULT Advise(INetworkConnectionEvents* sink, uint32_t* cookie);
  // After it returns the sink is not called any more (from a sink on the
  // event thread: not after that sink returns). CONNECT_E_NOCONNECTION for
  // an unknown cookie.
  HRESULT Unadvise(uint32_t cookie);

 private:
  struct Sink {
    uint32_t cookie;
    INetworkListManagerEvents* list;
    INetworkConnectionEvents* connection;
  };

  HRESULT AddSink(Sink sink, uint32_t* cookie);
  void ForcedStateChanged() override;
  void Wake();
  void Run(std::optional<nimbrel::platform::NetworkState> base);
  void Deliver(const nimbrel::platform::NetworkState& before, const nimbrel::platform::NetworkState& now);
  bool StillAdvised(uint32_t cookie);

  const int wake_;                 // eventfd that ends the event thread's poll
  std::mutex mutex_;               // guards everything below
  std::vector<Sink> sinks_;
  uint32_t last_cookie_ = 0;
  std::unique_ptr<nimbrel::platform::NetlinkSocket> events_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex delivery_;            // held while sinks are called
};

}  // namespace win

#endif  // NIMBREL_PLATFORM_NETLIST_NETWORKLISTMANAGER_H_
