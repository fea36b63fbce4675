// A loopback server that speaks bytes, not HTTP: each accepted connection
// runs a script that reads and captures the exact request, answers given
// bytes, stalls, trickles, cuts off, resets or answers garbage. TLS (OpenSSL)
// by default, plain TCP on request. Bounded: every wait ends at the server's
// lifetime or when the server is destroyed, and the destructor joins all.
#ifndef NIMBREL_TESTS_SUPPORT_RAWTLSSERVER_H_
#define NIMBREL_TESTS_SUPPORT_RAWTLSSERVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nimbrel::test {

class RawTlsServer;

// One accepted connection, as its script sees it. Every call gives up at
// the server's deadline or when the server stops.
class RawConnection {
 public:
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // The request head (through the empty line) and then as many body bytes as
  // its Content-Length says; captured as the server's next request. Empty
  // when the peer went away first.
  std::string ReadRequest();
  // Up to and including the empty line that ends the head.
  std::string ReadHead();
  // Reads and drops `bytes` bytes; answers how many arrived.
  uint64_t Discard(uint64_t bytes);
  bool Send(std::string_view bytes);
  // `bytes` in pieces of `chunk` with `delay_ms` between them.
  bool SendTrickle(std::string_view bytes, size_t chunk, int delay_ms);
  // Does nothing for `ms` (or until the server stops); reads nothing.
  void Stall(int ms);
  // Waits up to `ms` for the peer to close; true when it did.
  bool WaitForPeerClose(int ms);
  // Closes with a TCP reset.
  void Reset();
  // Closes in order (TLS close-notify, then FIN).
  void Close();

 private:
  friend class RawTlsServer;
  RawConnection(RawTlsServer* server, int fd, void* ssl);
  bool Handshake();
  // Reads what is there, waiting up to the deadline; 0 at the end.
  long ReadSome(char* buffer, size_t size);
  bool WriteAll(const char* data, size_t size);
  bool WaitFd(bool for_write);
  bool Stopping() const;

  RawTlsServer* server_;
  int fd_;
  void* ssl_;  // SSL*, null for plain TCP
  std::string pending_;  // read ahead of what the script asked for
};

class RawTlsServer {
 public:
  using Script = std::function<void(RawConnection&)>;

  struct Options {
    bool tls = true;
    std::filesystem::path cert;  // PEM certificate chain (TLS only)
    std::filesystem::path key;   // PEM private key (TLS only)
    // Highest TLS version offered, e.g. TLS1_2_VERSION; 0 for OpenSSL's.
    int max_tls_version = 0;
    std::chrono::milliseconds lifetime{20000};
    // SO_RCVBUF of the accepted connections in bytes, 0 for the system's: a
    // small one keeps a peer's unread bytes on the sending side.
    int receive_buffer = 0;
  };

  // Connection i runs scripts[i], or the last script once they run out.
  RawTlsServer(std::vector<Script> scripts, Options options);
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT" (or http for plain TCP) followed by `path`.
  std::string Url(std::string_view path = "/") const;
  // Requests captured by ReadRequest, in the order they completed.
  std::vector<std::string> Requests() const;
  int Connections() const { return accepted_.load(); }
  // TLS handshakes that resumed an earlier session.
  int ResumedSessions() const { return resumed_.load(); }
  // Stops accepting and ends every script's waits; joins. Idempotent.
  void Stop();

 private:
  friend class RawConnection;
  void AcceptLoop();
  void Serve(int fd, size_t index);

  Options options_;
  std::vector<Script> scripts_;
  void* ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> resumed_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;  // the acceptor's, until Stop joins it
  std::thread acceptor_;
};

// A script that reads the request and answers `response`, then closes.
RawTlsServer::Script Answer(std::string response);

}  // namespace nimbrel::test

#endif  // NIMBREL_TESTS_SUPPORT_RAWTLSSERVER_H_
