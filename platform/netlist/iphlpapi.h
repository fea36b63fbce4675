// The IP Helper calls that tell which interface carries the default route
// and what kind of link it is, with the Windows behaviour each call keeps.
// Read from the kernel (netlink, /sys/class/net), from the state a live
// Network List Manager keeps cached, or from the state a test forces. Every call is safe from any thread.
#ifndef NIMBREL_PLATFORM_NETLIST_IPHLPAPI_H_
#define NIMBREL_PLATFORM_NETLIST_IPHLPAPI_H_

#include <sys/socket.h>

#include <cstdint>

#include "platform/netlist/NetworkState.h"
#include "platform/system/system.h"

namespace win {

constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;

// Interface types. Wireless is a device with /sys/class/net/X/wireless or
// phy80211; mobile broadband a device of type "wwan", always reported as
// IF_TYPE_WWANPP, so no separate broadband test is needed.
constexpr uint32_t IF_TYPE_OTHER = 1;
constexpr uint32_t IF_TYPE_ETHERNET_CSMACD = 6;
constexpr uint32_t IF_TYPE_PPP = 23;
constexpr uint32_t IF_TYPE_SOFTWARE_LOOPBACK = 24;
constexpr uint32_t IF_TYPE_IEEE80211 = 71;
constexpr uint32_t IF_TYPE_TUNNEL = 131;
constexpr uint32_t IF_TYPE_WWANPP = 243;

// Operational states. A device that reports no state is up when it is
// administratively up and running.
constexpr uint32_t IfOperStatusUp = 1;
constexpr uint32_t IfOperStatusDown = 2;
constexpr uint32_t IfOperStatusTesting = 3;
constexpr uint32_t IfOperStatusUnknown = 4;
constexpr uint32_t IfOperStatusDormant = 5;
constexpr uint32_t IfOperStatusNotPresent = 6;
constexpr uint32_t IfOperStatusLowerLayerDown = 7;

// One adapter of the list. Only these fields are offered; the address lists
// of Windows are not. The kernel's interface index serves IPv4 and IPv6.
struct IP_ADAPTER_ADDRESSES {
  uint32_t Length;  // sizeof(IP_ADAPTER_ADDRESSES)
  uint32_t IfIndex;
  IP_ADAPTER_ADDRESSES* Next;
  char* AdapterName;       // the interface name, "eth0"
  char16_t* FriendlyName;  // the same name
  uint32_t IfType;
  uint32_t OperStatus;
  uint32_t Ipv6IfIndex;
};

// The interface that carries traffic to `destination`. Only the unspecified
// address (0.0.0.0 or ::) is offered, which names the default route's
// interface (the live one of lowest metric in the main table); another
// address gives ERROR_NOT_SUPPORTED, another family ERROR_INVALID_PARAMETER.
// ERROR_NOT_FOUND when there is no default route over an interface that is
// up.
uint32_t GetBestInterfaceEx(const sockaddr* destination, uint32_t* best_if_index);

// Every interface, loopback included, in kernel order, as a list laid out in
// the caller's buffer (names included). Only AF_UNSPEC is offered (else
// ERROR_INVALID_PARAMETER); `flags` and `reserved` are ignored. When the
// buffer is null or `*size` too small: ERROR_BUFFER_OVERFLOW and the size
// needed in `*size`. ERROR_NO_DATA when there is no interface at all.
uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags, void* reserved, IP_ADAPTER_ADDRESSES* addresses,
                              uint32_t* size);

namespace testing {
using NetworkAdapter = nimbrel::platform::NetworkAdapter;
using NetworkState = nimbrel::platform::NetworkState;
// Until StopForcingNetworkState, every call of this module and of the
// Network List Manager answers from `state`; each live NetworkListManager
// with sinks compares it with what it reported last and fires the change
// events on its event thread, as a real change would.
void ForceNetworkState(const NetworkState& state);
void StopForcingNetworkState();
}  // namespace testing

}  // namespace win

#endif  // NIMBREL_PLATFORM_NETLIST_IPHLPAPI_H_
