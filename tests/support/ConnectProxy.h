// A loopback HTTP proxy that only tunnels: it answers "CONNECT host:port" to
// 127.0.0.1 with 200 and relays bytes both ways, or, in its refusing mode,
// answers 407 and closes. Any other request or target gets 403. Bounded like
// RawTlsServer: every connection ends at the proxy's lifetime or when it is
// destroyed.
#ifndef NIMBREL_TESTS_SUPPORT_CONNECTPROXY_H_
#define NIMBREL_TESTS_SUPPORT_CONNECTPROXY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::test {

class ConnectProxy {
 public:
  enum class Mode { kTunnel, kRefuse407 };

  explicit ConnectProxy(Mode mode = Mode::kTunnel,
                        std::chrono::milliseconds lifetime = std::chrono::milliseconds(20000));
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", as a WinHTTP proxy list names it.
  std::string Address() const;
  // The request lines it received ("CONNECT 127.0.0.1:443 HTTP/1.1"), in order.
  std::vector<std::string> RequestLines() const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool Expired() const;

  Mode mode_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace nimbrel::test

#endif  // NIMBREL_TESTS_SUPPORT_CONNECTPROXY_H_
