// What the network looks like now, as the IP Helper and Network List
// Manager calls report it: read from the kernel (netlink routes and links,
// getifaddrs, /sys/class/net), or the state a test forces.
#ifndef NIMBREL_PLATFORM_NETLIST_NETWORKSTATE_H_
#define NIMBREL_PLATFORM_NETLIST_NETWORKSTATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::platform {

struct NetworkAdapter {
  uint32_t if_index = 0;
  std::string name;
  uint32_t if_type = 0;      // IF_TYPE_* of iphlpapi.h
  uint32_t oper_status = 0;  // IfOperStatus* of iphlpapi.h
};

struct NetworkState {
  uint32_t connectivity = 0;       // NLM_CONNECTIVITY_* bits
  uint32_t best_interface = 0;     // interface of the IPv4 default route; 0: none
  uint32_t best_interface_v6 = 0;  // the same for IPv6
  std::vector<NetworkAdapter> adapters;
};

// The forced state while a test forces one, else the system's. The narrow
// forms read only what they need.
NetworkState CurrentNetworkState();
uint32_t CurrentConnectivity();
uint32_t CurrentBestInterface(bool ipv6);
std::vector<NetworkAdapter> CurrentAdapters();

// The forced state, or the system's while it is cached; never reads the
// kernel.
std::optional<NetworkState> KnownNetworkState();
// The system's, even while a test forces another.
NetworkState SystemNetworkState();

// While a watcher of the kernel's change notifications holds the cache (the
// Network List Manager's event thread does, from the moment its socket is
// bound), the system's state is read once, by one caller at a time, and the
// calls above answer it from memory; the watcher drops it at each
// notification, before it settles, so the next call reads the kernel again.
// Without a holder every call reads the kernel.
void HoldStateCache();
void ReleaseStateCache();
void DropCachedState();

// Told whenever a test forces a state (or stops forcing one), on the
// caller's thread; must only wake its owner.
class ForcedStateWatcher {
 public:
  virtual void ForcedStateChanged() = 0;

 protected:
  ~ForcedStateWatcher() = default;
};
// After RemoveWatcher returns the watcher is not told any more.
void AddWatcher(ForcedStateWatcher* watcher);
void RemoveWatcher(ForcedStateWatcher* watcher);

// Null stops forcing.
void ForceState(const NetworkState* state);

}  // namespace nimbrel::platform

#endif  // NIMBREL_PLATFORM_NETLIST_NETWORKSTATE_H_
