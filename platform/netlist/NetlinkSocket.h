// A NETLINK_ROUTE socket: dumps of the kernel's links and routes, or, bound
// to groups, a descriptor that turns readable when they change.
#ifndef NIMBREL_PLATFORM_NETLIST_NETLINKSOCKET_H_
#define NIMBREL_PLATFORM_NETLIST_NETLINKSOCKET_H_

#include <linux/netlink.h>

#include <cstdint>
#include <functional>

namespace nimbrel::platform {

class NetlinkSocket {
 public:
  // `groups` (RTMGRP_* bits) 0 for a socket that only queries.
  explicit NetlinkSocket(uint32_t groups = 0);
  ~NetlinkSocket();
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Asks for a dump (RTM_GETLINK or RTM_GETROUTE of `family`) and hands each
  // answer to `each`. False when the socket fails or the kernel refuses.
  bool Dump(uint16_t type, uint8_t family, const std::function<void(const nlmsghdr&)>& each);

  // Reads and drops the queued notifications; true when there were any (an
  // overflowed queue counts: something changed).
  bool Drain();

 private:
  int fd_;
  uint32_t sequence_ = 0;
};

}  // namespace nimbrel::platform

#endif  // NIMBREL_PLATFORM_NETLIST_NETLINKSOCKET_H_
