/*
 * Sends rtnetlink dump requests and walks the replies, or subscribes to change groups and empties
 * their queue. A query socket blocks in Dump until the kernel's closing message; a group socket is
 * nonblocking, for polling and Drain. When opening or binding fails fd_ is -1, and Dump and Drain
 * then answer false.
 */
#include "platform/netlist/NetlinkSocket.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace nimbrel::platform {

NetlinkSocket::NetlinkSocket(uint32_t groups)
    : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (groups ? SOCK_NONBLOCK : 0), NETLINK_ROUTE)) {
  if (fd_ < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

NetlinkSocket::~NetlinkSocket() {
  if (fd_ >= 0) close(fd_);
}

bool NetlinkSocket::Dump(uint16_t type, uint8_t family, const std::function<void(const nlmsghdr&)>& each) {
  if (fd_ < 0) return false;
  struct {
    nlmsghdr header;
    union {
      ifinfomsg link;
      rtmsg route;
    } body;
  } request{};
  const size_t body = type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(rtmsg);
  request.header.nlmsg_len = NLMSG_LENGTH(body);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = ++sequence_;
  if (type == RTM_GETLINK) {
    request.body.link.ifi_family = family;
  } else {
    request.body.route.rtm_family = family;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return false;
  }
  std::vector<char> buffer(32768);
  for (;;) {
    // MSG_TRUNC gives a datagram's full length even when it exceeds the buffer, so 40000 bytes
    // against 32768 are noticed as cut. A dump can span several datagrams, so reading goes on
    // until NLMSG_DONE.
    ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || static_cast<size_t>(n) > buffer.size()) return false;  // a cut answer is no answer
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // Replies to an earlier Dump that gave up may still be queued; they carry an older sequence
      // number.
      if (h->nlmsg_seq != sequence_) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      // Entries are handed over as they come, so after a false return the caller may hold part of
      // a dump. The reference is good only during the call, as the buffer is used again.
      each(*h);
    }
  }
}

bool NetlinkSocket::Drain() {
  bool any = false;
  char buffer[8192];
  for (;;) {
    ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == ENOBUFS)) {
      any = true;  // an overflowed queue lost news: something changed
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return any;
    }
  }
}

}  // namespace nimbrel::platform
