/*
 * Takes a snapshot of links, default routes and addresses and turns it into Windows-style adapter,
 * best-interface and connectivity values. ReadState gathers everything: links become adapters, and
 * routes are then judged against those adapters. The public readers ask the forced state first,
 * then the cache, and only then the kernel. Forced state and cache have separate mutexes, and
 * neither is held during a kernel read. The cache keeps a result only while it has a holder and no
 * drop came during the read.
 */
#include "platform/netlist/NetworkState.h"

// <net/if.h> first: the kernel headers then leave out what it defines.
#include <net/if.h>

#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

#include "platform/netlist/NetlinkSocket.h"
#include "platform/netlist/NetworkListManager.h"
#include "platform/netlist/iphlpapi.h"

namespace nimbrel::platform {
namespace {

struct Link {
  uint32_t index = 0;
  std::string name;
  uint16_t hardware = 0;  // ARPHRD_*
  uint32_t flags = 0;     // IFF_*
  // Stays unknown when the kernel sends no operstate attribute, which makes OperStatus decide from
  // the flags.
  uint8_t operstate = IF_OPER_UNKNOWN;
};

// One usable default route of the main table. A lower priority value is preferred, and a route
// sent without one counts as 0, the most preferred.
struct Route {
  uint32_t oif;
  uint32_t priority;
};

// The mutex guards both the state and the watcher set, and is held while watchers are told.
struct Forced {
  std::mutex mutex;
  std::optional<NetworkState> state;
  std::set<ForcedStateWatcher*> watchers;
};
// Allocated once and not freed, so threads still running during static destruction can use it.
Forced& Forcing() {
  static Forced* forced = new Forced;
  return *forced;
}

// The system's state while a watcher keeps it true.
struct Cache {
  std::mutex mutex;
  std::condition_variable read_done;
  // A count, not a flag: the state stays cached until the last of several holders lets go.
  int holders = 0;
  uint64_t generation = 0;  // moves on at each drop: a read begun before it is stale
  // True while one caller reads the kernel with the mutex released; others wait on read_done
  // instead of reading too.
  bool reading = false;
  std::optional<NetworkState> state;
};
Cache& StateCache() {
  static Cache* cache = new Cache;
  return *cache;
}

std::optional<NetworkState> ForcedState() {
  Forced& f = Forcing();
  std::lock_guard<std::mutex> lock(f.mutex);
  return f.state;
}

// Walks the attributes behind each link header. Messages of another type or too short for the
// header are skipped, and so is a link without a name, since IfType builds its sysfs path from it.
std::vector<Link> ReadLinks(NetlinkSocket& netlink) {
  std::vector<Link> links;
  netlink.Dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWLINK || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
    Link link;
    link.index = static_cast<uint32_t>(info->ifi_index);
    link.hardware = info->ifi_type;
    link.flags = info->ifi_flags;
    int len = static_cast<int>(IFLA_PAYLOAD(&h));
    for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      const auto* data = static_cast<const char*>(RTA_DATA(a));
      if (a->rta_type == IFLA_IFNAME) {
        // The payload size bounds the search for the terminator, so a name without one cannot run
        // into the next attribute.
        link.name.assign(data, strnlen(data, RTA_PAYLOAD(a)));
      } else if (a->rta_type == IFLA_OPERSTATE && RTA_PAYLOAD(a) >= 1) {
        link.operstate = static_cast<uint8_t>(data[0]);
      }
    }
    if (!link.name.empty()) links.push_back(std::move(link));
  });
  return links;
}

std::vector<Route> ReadDefaultRoutes(NetlinkSocket& netlink, uint8_t family) {
  std::vector<Route> routes;
  netlink.Dump(RTM_GETROUTE, family, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWROUTE || h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(&h));
    // A destination length of 0 marks a default route. Unicast leaves out blackhole and
    // unreachable routes, which have no interface to report.
    if (r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST || (r->rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN))) {
      return;
    }
    // The header's table field has only 8 bits; RTA_TABLE, when present, replaces it with the full
    // 32-bit number.
    uint32_t table = r->rtm_table, oif = 0, priority = 0;
    int len = static_cast<int>(RTM_PAYLOAD(&h));
    for (const rtattr* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      const void* data = RTA_DATA(a);
      size_t size = RTA_PAYLOAD(a);
      if (a->rta_type == RTA_TABLE && size >= 4) {
        std::memcpy(&table, data, 4);
      } else if (a->rta_type == RTA_OIF && size >= 4) {
        std::memcpy(&oif, data, 4);
      } else if (a->rta_type == RTA_PRIORITY && size >= 4) {
        std::memcpy(&priority, data, 4);
      } else if (a->rta_type == RTA_MULTIPATH && oif == 0) {
        // The first live next hop carries the traffic first.
        int left = static_cast<int>(size);
        // The remaining length must shrink before nh advances, because both steps use the rtnh_len
        // of the current hop.
        for (auto* nh = static_cast<const rtnexthop*>(data); RTNH_OK(nh, left);
             left -= RTNH_ALIGN(nh->rtnh_len), nh = RTNH_NEXT(nh)) {
          if ((nh->rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) == 0) {
            oif = static_cast<uint32_t>(nh->rtnh_ifindex);
            break;
          }
        }
      }
    }
    // An oif of 0 means that neither the route nor a live next hop named an interface.
    if (table == RT_TABLE_MAIN && oif != 0) routes.push_back(Route{oif, priority});
  });
  return routes;
}

// Translates the state the kernel reports one to one; only an unknown or unlisted state falls back
// to the interface flags.
uint32_t OperStatus(const Link& link) {
  switch (link.operstate) {
    case IF_OPER_UP:
      return win::IfOperStatusUp;
    case IF_OPER_DOWN:
      return win::IfOperStatusDown;
    case IF_OPER_TESTING:
      return win::IfOperStatusTesting;
    case IF_OPER_DORMANT:
      return win::IfOperStatusDormant;
    case IF_OPER_NOTPRESENT:
      return win::IfOperStatusNotPresent;
    case IF_OPER_LOWERLAYERDOWN:
      return win::IfOperStatusLowerLayerDown;
    default:
      // Many drivers (loopback, tunnels) never report a state: up and
      // running is up.
      return (link.flags & IFF_UP) && (link.flags & IFF_RUNNING) ? win::IfOperStatusUp : win::IfOperStatusUnknown;
  }
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Looks for the exact DEVTYPE line in the device's uevent file. A file that cannot be opened
// yields no lines and so gives false.
bool IsWwan(const std::string& sys) {
  std::ifstream uevent(sys + "/uevent");
  for (std::string line; std::getline(uevent, line);) {
    if (line == "DEVTYPE=wwan") return true;
  }
  return false;
}

// The order matters: Wi-Fi and mobile devices often have the Ethernet hardware type, so the sysfs
// checks must come before the switch or they would be reported as Ethernet.
uint32_t IfType(const Link& link) {
  if ((link.flags & IFF_LOOPBACK) || link.hardware == ARPHRD_LOOPBACK) return win::IF_TYPE_SOFTWARE_LOOPBACK;
  const std::string sys = "/sys/class/net/" + link.name;  // kernel names hold no "/"
  if (IsWwan(sys)) return win::IF_TYPE_WWANPP;
  if (Exists(sys + "/wireless") || Exists(sys + "/phy80211")) return win::IF_TYPE_IEEE80211;
  switch (link.hardware) {
    case ARPHRD_ETHER:
      return win::IF_TYPE_ETHERNET_CSMACD;
    case ARPHRD_PPP:
      return win::IF_TYPE_PPP;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    case ARPHRD_NONE:
      return win::IF_TYPE_TUNNEL;
    default:
      return win::IF_TYPE_OTHER;
  }
}

std::vector<NetworkAdapter> AdaptersOf(const std::vector<Link>& links) {
  std::vector<NetworkAdapter> adapters;
  adapters.reserve(links.size());
  for (const Link& link : links) adapters.push_back(NetworkAdapter{link.index, link.name, IfType(link), OperStatus(link)});
  return adapters;
}

// A route counts only over an interface that is up and leads somewhere.
uint32_t BestOf(const std::vector<Route>& routes, const std::vector<NetworkAdapter>& adapters) {
  // Points into routes, which stays unchanged for the whole loop.
  const Route* best = nullptr;
  for (const Route& r : routes) {
    auto it = std::find_if(adapters.begin(), adapters.end(), [&](const NetworkAdapter& a) { return a.if_index == r.oif; });
    if (it == adapters.end() || it->oper_status != win::IfOperStatusUp ||
        it->if_type == win::IF_TYPE_SOFTWARE_LOOPBACK) {
      continue;
    }
    // The strict comparison keeps the first route on a tie. With metric 100 over eth0 and 600 over
    // wlan0, eth0 wins; if eth0 is down it was skipped above and wlan0 is chosen.
    if (best == nullptr || r.priority < best->priority) best = &r;
  }
  // Kernel interface indexes start at 1, so 0 is free to mean that no route qualifies.
  return best != nullptr ? best->oif : 0;
}

// Connectivity bits below "internet", from the addresses of live interfaces.
uint32_t AddressBits() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  bool v4_global = false, v4_link = false, v6_global = false, v6_link = false;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may give entries without an address, so the null test must come before the family
    // is read.
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP) ||
        !(a->ifa_flags & IFF_RUNNING)) {
      continue;
    }
    if (a->ifa_addr->sa_family == AF_INET) {
      uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      ((addr >> 16) == 0xA9FE ? v4_link : v4_global) = true;  // 169.254/16
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& addr = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      (IN6_IS_ADDR_LINKLOCAL(&addr) ? v6_link : v6_global) = true;
    }
  }
  freeifaddrs(list);
  uint32_t bits = 0;
  // One address beyond link-local outweighs any number of link-local ones of the same family.
  if (v4_global) {
    bits |= win::NLM_CONNECTIVITY_IPV4_LOCALNETWORK;
  } else if (v4_link) {
    bits |= win::NLM_CONNECTIVITY_IPV4_NOTRAFFIC;
  }
  if (v6_global) {
    bits |= win::NLM_CONNECTIVITY_IPV6_LOCALNETWORK;
  } else if (v6_link) {
    bits |= win::NLM_CONNECTIVITY_IPV6_NOTRAFFIC;
  }
  return bits;
}

// The links must be read first, since BestOf needs the adapters to reject routes over dead
// interfaces. The dumps and the address list are separate reads, so a change between them can show
// in one and not in another.
NetworkState ReadState() {
  NetworkState state;
  NetlinkSocket netlink;
  state.adapters = AdaptersOf(ReadLinks(netlink));
  state.best_interface = BestOf(ReadDefaultRoutes(netlink, AF_INET), state.adapters);
  state.best_interface_v6 = BestOf(ReadDefaultRoutes(netlink, AF_INET6), state.adapters);
  uint32_t bits = AddressBits();
  if (state.best_interface != 0) {
    bits = (bits & ~(win::NLM_CONNECTIVITY_IPV4_LOCALNETWORK | win::NLM_CONNECTIVITY_IPV4_NOTRAFFIC)) |
           win::NLM_CONNECTIVITY_IPV4_INTERNET;
  }
  if (state.best_interface_v6 != 0) {
    bits = (bits & ~(win::NLM_CONNECTIVITY_IPV6_LOCALNETWORK | win::NLM_CONNECTIVITY_IPV6_NOTRAFFIC)) |
           win::NLM_CONNECTIVITY_IPV6_INTERNET;
  }
  state.connectivity = bits;
  return state;
}

// The cached state, read first when there is none; empty without a holder.
std::optional<NetworkState> CachedState() {
  Cache& c = StateCache();
  std::unique_lock<std::mutex> lock(c.mutex);
  while (c.holders > 0 && !c.state && c.reading) c.read_done.wait(lock);
  // Tested after the wait, as the last holder may have left meanwhile; the caller then reads for
  // itself.
  if (c.holders == 0) return std::nullopt;
  if (c.state) return c.state;
  // Noted before unlocking, so that a drop during the read can be detected afterwards.
  const uint64_t generation = c.generation;
  c.reading = true;
  lock.unlock();
  std::optional<NetworkState> state;
  try {
    state = ReadState();
  } catch (...) {
    // Without this reset a failed read would leave the waiters blocked for good. Once woken, one
    // of them tries the read itself.
    lock.lock();
    c.reading = false;
    c.read_done.notify_all();
    throw;
  }
  lock.lock();
  c.reading = false;
  c.read_done.notify_all();
  // A drop during the read moved the generation: a read begun at 4 is not stored if the counter is
  // now 5. Its caller still gets the result, while waiters start a new read.
  if (c.holders > 0 && c.generation == generation) c.state = state;
  return state;
}

}  // namespace

NetworkState CurrentNetworkState() {
  if (auto forced = ForcedState()) return *forced;
  return SystemNetworkState();
}

NetworkState SystemNetworkState() {
  if (auto cached = CachedState()) return *cached;
  return ReadState();
}

uint32_t CurrentConnectivity() { return CurrentNetworkState().connectivity; }

uint32_t CurrentBestInterface(bool ipv6) {
  if (auto forced = ForcedState()) return ipv6 ? forced->best_interface_v6 : forced->best_interface;
  if (auto cached = CachedState()) return ipv6 ? cached->best_interface_v6 : cached->best_interface;
  // Without a cache only the links and one family's routes are read; the addresses and the other
  // family are not needed.
  NetlinkSocket netlink;
  std::vector<NetworkAdapter> adapters = AdaptersOf(ReadLinks(netlink));
  return BestOf(ReadDefaultRoutes(netlink, ipv6 ? AF_INET6 : AF_INET), adapters);
}

std::vector<NetworkAdapter> CurrentAdapters() {
  if (auto forced = ForcedState()) return forced->adapters;
  if (auto cached = CachedState()) return cached->adapters;
  NetlinkSocket netlink;
  return AdaptersOf(ReadLinks(netlink));
}

// Empty also while the first read is still running, because it neither waits nor starts one.
std::optional<NetworkState> KnownNetworkState() {
  if (auto forced = ForcedState()) return forced;
  Cache& c = StateCache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.holders > 0 ? c.state : std::nullopt;
}

void HoldStateCache() {
  Cache& c = StateCache();
  std::lock_guard<std::mutex> lock(c.mutex);
  ++c.holders;
}

void ReleaseStateCache() {
  Cache& c = StateCache();
  std::lock_guard<std::mutex> lock(c.mutex);
  // The test for a positive count keeps an unmatched release from wrapping below zero. Clearing
  // the state with the last holder matters because nobody would drop it after that.
  if (c.holders > 0 && --c.holders == 0) {
    ++c.generation;
    c.state.reset();
  }
}

// Does not stop a read in progress; the new generation only keeps its result out of the cache.
void DropCachedState() {
  Cache& c = StateCache();
  std::lock_guard<std::mutex> lock(c.mutex);
  ++c.generation;
  c.state.reset();
}

void AddWatcher(ForcedStateWatcher* watcher) {
  Forced& f = Forcing();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.watchers.insert(watcher);
}

void RemoveWatcher(ForcedStateWatcher* watcher) {
  Forced& f = Forcing();
  std::lock_guard<std::mutex> lock(f.mutex);
  // Waits for the mutex while ForceState is telling watchers, so the watcher may be destroyed once
  // this returns.
  f.watchers.erase(watcher);
}

// Copies the state, so the caller's object may go away afterwards.
void ForceState(const NetworkState* state) {
  Forced& f = Forcing();
  std::lock_guard<std::mutex> lock(f.mutex);
  if (state != nullptr) {
    f.state = *state;
  } else {
    f.state.reset();
  }
  // Runs under the mutex, which is not recursive: a watcher that read the state or removed itself
  // from here would deadlock.
  for (ForcedStateWatcher* w : f.watchers) w->ForcedStateChanged();
}

}  // namespace nimbrel::platform
