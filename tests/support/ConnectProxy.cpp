/*
 * Runs a small HTTP CONNECT proxy on the loopback address. The constructor binds a port chosen by
 * the system and starts an accept thread, which gives each connection a thread of its own. That
 * thread reads the request head, records its first line, then either refuses it or connects to the
 * requested local port and copies bytes both ways until one side closes. The accept, read and copy
 * loops poll in short slices, so they notice the stop flag or the end of the lifetime.
 */
#include "tests/support/ConnectProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace nimbrel::test {
namespace {

// Milliseconds per poll, and so roughly how late a waiting loop notices that it has to stop.
constexpr int kSliceMs = 20;

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, kSliceMs);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

ConnectProxy::ConnectProxy(Mode mode, std::chrono::milliseconds lifetime) : mode_(mode) {
  deadline_ = std::chrono::steady_clock::now() + lifetime;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Any failure here just returns with no thread started, which the destructor copes with.
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so bind picks a free one and getsockname reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  // A connection can vanish between poll and accept; a blocking accept would then hang.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_.store(true);
  // The acceptor goes first: once it has ended, workers_ cannot grow while it is walked.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : workers_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string ConnectProxy::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::RequestLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

bool ConnectProxy::Expired() const {
  return stopping_.load() || std::chrono::steady_clock::now() >= deadline_;
}

void ConnectProxy::AcceptLoop() {
  sigset_t all;
  sigfillset(&all);
  // Leaves signals sent to the process to its other threads.
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  while (!Expired()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kSliceMs) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    workers_.emplace_back([this, fd] { Serve(fd); });  // only this thread touches workers_ until the join
  }
}

void ConnectProxy::Serve(int client) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::string head;
  char buf[65536];
  // The size is checked before each read, so the head can pass 16384 by up to one buffer.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 && !Expired()) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, kSliceMs) <= 0) continue;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) {
    ::close(client);
    return;
  }
  // Recorded before any check, so refused requests are listed too.
  std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  // Bytes that came along with the head already belong to the tunnel and go upstream first.
  std::string rest = head.substr(end + 4);

  // Only "CONNECT 127.0.0.1:PORT HTTP/1.x" is served.
  static const std::string kPrefix = "CONNECT 127.0.0.1:";
  long port = 0;
  if (line.compare(0, kPrefix.size(), kPrefix) == 0) port = std::strtol(line.c_str() + kPrefix.size(), nullptr, 10);
  if (port <= 0 || port > 65535) {
    static const char kForbidden[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SendAll(client, kForbidden, sizeof kForbidden - 1);
    ::close(client);
    return;
  }
  // Comes after the port check, so a bad target gets 403 in this mode too.
  if (mode_ == Mode::kRefuse407) {
    static const char kRefused[] =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n";
    SendAll(client, kRefused, sizeof kRefused - 1);
    ::close(client);
    return;
  }
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    static const char kBad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    SendAll(client, kBad, sizeof kBad - 1);
    if (upstream >= 0) ::close(upstream);
    ::close(client);
    return;
  }
  // Only after connect, which would otherwise return before the connection is made.
  fcntl(upstream, F_SETFL, fcntl(upstream, F_GETFL) | O_NONBLOCK);
  static const char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  bool ok = SendAll(client, kOk, sizeof kOk - 1) && SendAll(upstream, rest.data(), rest.size());
  while (ok && !Expired()) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(p, 2, kSliceMs) <= 0) continue;
    for (int i = 0; i < 2 && ok; ++i) {
      // A hang-up or error is read as well, since recv then reports it and ends the loop.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? client : upstream;
      int to = i == 0 ? upstream : client;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n > 0)
        ok = SendAll(to, buf, static_cast<size_t>(n));
      else if (n == 0 || errno != EAGAIN)
        ok = false;
    }
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace nimbrel::test
