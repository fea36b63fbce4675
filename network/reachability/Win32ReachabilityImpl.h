// The monitor on the Network List Manager (connectivity and its change
// events) and the IP Helper calls (the default route's interface and its
// type). The manager's events arrive on its own event thread; the sink only
// compares, remembers and hands the change to the owner thread.
//
// Status: 1 (not reachable) for connectivity 0; 2 (reachable) with IPv4 or
// IPv6 internet; 0 otherwise. Connection type, from the first adapter that
// is up and carries the IPv4 default route (loopback skipped): 1 for
// Ethernet, 2 for 802.11, 3 for mobile links, 0 for any other type or when
// no such adapter is found.
#ifndef NIMBREL_NETWORK_REACHABILITY_WIN32REACHABILITYIMPL_H_
#define NIMBREL_NETWORK_REACHABILITY_WIN32REACHABILITYIMPL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "network/reachability/ReachabilityImpl.h"

namespace win {
class NetworkListManager;
}  // namespace win

namespace nuvra::network {

class Win32ReachabilityImpl final : public ReachabilityImpl {
 public:
  static std::shared_ptr<Win32ReachabilityImpl> Create(std::string host);

  ~Win32ReachabilityImpl() override;

  ReachabilityStatus GetStatus() override;

 private:
  class Events;

  explicit Win32ReachabilityImpl(std::string host);

  // A new manager and sink in place of any held before; a sink whose Advise
  // fails stays unconnected and the status can still be read.
  bool StartMonitoring() override;
  bool StopMonitoring() override;
  void ReleaseLocked();

  static uint32_t StatusOf(uint32_t connectivity);
  static uint32_t ConnectionType();

  const std::string host_;
  // Guarded by the monitor's lock; GetStatus works on a copy, so a Stop on
  // another thread cannot pull the manager away under it.
  std::shared_ptr<win::NetworkListManager> manager_;
  std::unique_ptr<Events> events_;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_REACHABILITY_WIN32REACHABILITYIMPL_H_
