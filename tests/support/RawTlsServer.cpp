/*
 * Runs scripted connections on a loopback port, over TLS or plain TCP. The constructor binds and
 * starts the acceptor thread, which gives each accepted socket its own worker thread; the worker
 * does the handshake, picks a script by connection number and hands it a RawConnection that owns
 * the socket. Sockets are non-blocking, and the waits run in short slices that look at the shared
 * stop flag and deadline, so Stop() can join the threads soon after it sets the flag. Captured
 * requests go into one list under the server's mutex.
 */
#include "tests/support/RawTlsServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace nimbrel::test {
namespace {

// Upper bound of a single poll or sleep, and so roughly how late a waiting thread notices a stop
// or the deadline.
constexpr int kSliceMs = 20;

// Leaves signals sent to the process to the program's other threads. SIGPIPE from a write to a
// closed peer stays blocked too, so that write just fails.
void BlockSignalsOnThisThread() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Starts after the first CRLF, so the request line is never taken for a header. Names are compared
// in lower case and the first match wins: "Content-Length: 42" gives 42, as strtoull skips the
// blank. No such header, or no digits in it, gives 0.
uint64_t ContentLength(std::string_view head) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    static constexpr std::string_view kName = "content-length:";
    if (line.size() > kName.size()) {
      bool match = true;
      for (size_t i = 0; i < kName.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) match = false;
      if (match) return std::strtoull(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

RawConnection::RawConnection(RawTlsServer* server, int fd, void* ssl) : server_(server), fd_(fd), ssl_(ssl) {}

// Does nothing after Close() or Reset(), which clear both fields. A script that returns without
// either ends here, with no TLS close-notify sent.
RawConnection::~RawConnection() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Stopping() const {
  return server_->stopping_.load() || std::chrono::steady_clock::now() >= server_->deadline_;
}

bool RawConnection::WaitFd(bool for_write) {
  while (!Stopping()) {
    pollfd p{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int rc = ::poll(&p, 1, kSliceMs);
    // An error or hang-up on the socket also counts as ready; the read or write that follows then
    // reports it.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

// The socket is non-blocking, so SSL_accept is called again each time the direction it asked for
// is ready. A stop, the deadline or a bad client ends it with false.
bool RawConnection::Handshake() {
  SSL* ssl = static_cast<SSL*>(ssl_);
  for (;;) {
    int rc = SSL_accept(ssl);
    if (rc == 1) return true;
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ) {
      if (!WaitFd(false)) return false;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFd(true)) return false;
    } else {
      return false;
    }
  }
}

// Reads first and polls only when nothing is there, because OpenSSL may hold decrypted bytes that
// poll on the socket can't see. End of stream, an error and a timeout all come back as 0.
long RawConnection::ReadSome(char* buffer, size_t size) {
  if (fd_ < 0) return 0;
  for (;;) {
    if (ssl_) {
      SSL* ssl = static_cast<SSL*>(ssl_);
      int rc = SSL_read(ssl, buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      if (rc > 0) return rc;
      int err = SSL_get_error(ssl, rc);
      if (err == SSL_ERROR_WANT_READ) {
        if (!WaitFd(false)) return 0;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        if (!WaitFd(true)) return 0;
      } else {
        return 0;
      }
    } else {
      ssize_t rc = ::recv(fd_, buffer, size, 0);
      if (rc > 0) return rc;
      if (rc == 0) return 0;
      if (errno == EAGAIN || errno == EINTR) {
        if (!WaitFd(false)) return 0;
      } else {
        return 0;
      }
    }
  }
}

// Sends the rest again after each partial write. After a "want" result the loop repeats SSL_write
// with the same pointer and length, as OpenSSL requires of a retry. False may come after part of
// the data has gone out.
bool RawConnection::WriteAll(const char* data, size_t size) {
  if (fd_ < 0) return false;
  while (size > 0) {
    if (ssl_) {
      SSL* ssl = static_cast<SSL*>(ssl_);
      int rc = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
      if (rc > 0) {
        data += rc;
        size -= static_cast<size_t>(rc);
        continue;
      }
      int err = SSL_get_error(ssl, rc);
      if (err == SSL_ERROR_WANT_WRITE) {
        if (!WaitFd(true)) return false;
      } else if (err == SSL_ERROR_WANT_READ) {
        if (!WaitFd(false)) return false;
      } else {
        return false;
      }
    } else {
      ssize_t rc = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (rc > 0) {
        data += rc;
        size -= static_cast<size_t>(rc);
      } else if (rc < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!WaitFd(true)) return false;
      } else {
        return false;
      }
    }
  }
  return true;
}

// Starts from what an earlier read left in pending_, so a second request that came along with the
// first needs no new read. The whole head is searched each time, which finds an empty line split
// over two reads. If the peer ends before it, the partial head is dropped and the result is empty.
std::string RawConnection::ReadHead() {
  std::string head;
  head.swap(pending_);
  char buf[16384];
  for (;;) {
    size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Bytes behind the head are saved before resize cuts them off; they are the start of the
      // body or of the next request.
      pending_ = head.substr(end + 4);
      head.resize(end + 4);
      return head;
    }
    long n = ReadSome(buf, sizeof buf);
    if (n <= 0) return std::string();
    head.append(buf, static_cast<size_t>(n));
  }
}

std::string RawConnection::ReadRequest() {
  std::string request = ReadHead();
  if (request.empty()) return request;
  uint64_t want = ContentLength(request);
  std::string body;
  body.swap(pending_);
  char buf[65536];
  // Asks for no more than is missing, so this loop never reads past the body. A peer that stops
  // early leaves a short body, and the request is captured all the same.
  while (body.size() < want) {
    long n = ReadSome(buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, want - body.size())));
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  // Only bytes that came in with the head can exceed the length: with 8 pending and a
  // Content-Length of 5, the last 3 go back to pending_.
  if (body.size() > want) {
    pending_ = body.substr(want);
    body.resize(want);
  }
  request += body;
  std::lock_guard<std::mutex> lock(server_->mu_);
  server_->requests_.push_back(request);
  return request;
}

// Uses up pending_ before the socket: with 5 bytes pending and 8 asked for, 3 are read. The result
// is below `bytes` only when the stream ended or the wait gave up.
uint64_t RawConnection::Discard(uint64_t bytes) {
  uint64_t got = std::min<uint64_t>(bytes, pending_.size());
  pending_.erase(0, got);
  std::vector<char> buf(1 << 18);
  while (got < bytes) {
    long n = ReadSome(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - got)));
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  return got;
}

bool RawConnection::Send(std::string_view bytes) { return WriteAll(bytes.data(), bytes.size()); }

// 10 bytes in chunks of 4 go out as 4, 4 and 2, with a stall after the first two only. `chunk`
// must be at least 1, or the rest never gets shorter.
bool RawConnection::SendTrickle(std::string_view bytes, size_t chunk, int delay_ms) {
  while (!bytes.empty()) {
    size_t n = std::min(chunk, bytes.size());
    if (!WriteAll(bytes.data(), n)) return false;
    bytes.remove_prefix(n);
    if (!bytes.empty()) Stall(delay_ms);
  }
  return true;
}

void RawConnection::Stall(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!Stopping() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, kSliceMs)));
}

bool RawConnection::WaitForPeerClose(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  while (!Stopping() && std::chrono::steady_clock::now() < until) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kSliceMs) <= 0) continue;
    // This goes round the SSL object, so TLS data taken here is lost to it; no ReadRequest()
    // should follow on a TLS connection.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);  // raw bytes: only the end matters
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

void RawConnection::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close() drop unsent data and send RST in place of FIN.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  if (ssl_) {
    SSL_free(static_cast<SSL*>(ssl_));
    ssl_ = nullptr;
  }
  ::close(fd_);
  fd_ = -1;
}

void RawConnection::Close() {
  if (fd_ < 0) return;
  if (ssl_) {
    // Sends the close-notify without waiting for the peer's. It has to run before the socket's
    // write side is shut, or it could not go out.
    SSL_shutdown(static_cast<SSL*>(ssl_));
    SSL_free(static_cast<SSL*>(ssl_));
    ssl_ = nullptr;
  }
  ::shutdown(fd_, SHUT_WR);
  ::close(fd_);
  fd_ = -1;
}

// Any failure returns with listen_fd_ still -1, so ok() is false and no thread runs. The lifetime
// counts from here, not from the first connection.
RawTlsServer::RawTlsServer(std::vector<Script> scripts, Options options)
    : options_(std::move(options)), scripts_(std::move(scripts)) {
  deadline_ = std::chrono::steady_clock::now() + options_.lifetime;
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return;
    // Stored before the certificate is loaded, so that the destructor frees the context after a
    // failed load as well.
    ctx_ = ctx;
    if (options_.max_tls_version) SSL_CTX_set_max_proto_version(ctx, options_.max_tls_version);
    if (SSL_CTX_use_certificate_chain_file(ctx, options_.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.key.c_str(), SSL_FILETYPE_PEM) != 1)
      return;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen, so that accepted connections take it from the start.
  if (options_.receive_buffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer, sizeof options_.receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is 0, so the system picks a free one, and getsockname reads back which.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  // A client may be gone between poll and accept; a blocking accept would then hang the acceptor
  // past a stop.
  SetNonBlocking(fd);
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  // Started last, as the thread reads the fields set above.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The threads use the listening socket and the context, so they are joined before either is
// released.
RawTlsServer::~RawTlsServer() {
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// The acceptor goes first: it alone adds workers, so after its join the list can be walked without
// a lock. A second call finds nothing to join.
void RawTlsServer::Stop() {
  stopping_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  for (Worker& w : workers_) w.thread.join();
  workers_.clear();
}

std::string RawTlsServer::Url(std::string_view path) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> RawTlsServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void RawTlsServer::AcceptLoop() {
  BlockSignalsOnThisThread();
  size_t index = 0;
  while (!stopping_.load() && std::chrono::steady_clock::now() < deadline_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kSliceMs) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    int one = 1;
    // Without Nagle's delay, small pieces leave as they are written and are not merged while
    // waiting for acknowledgements.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Counted before the handshake, so Connections() includes clients whose handshake fails.
    accepted_.fetch_add(1);
    size_t i = index++;
    // Finished connections are joined as new ones come, so a long run of
    // connections keeps few threads.
    workers_.erase(std::remove_if(workers_.begin(), workers_.end(),
                                  [](Worker& w) {
                                    if (!w.done->load()) return false;
                                    // A joinable std::thread must not be destroyed, so the join
                                    // comes before the erase; it is short, as `done` is the last
                                    // thing the thread sets.
                                    w.thread.join();
                                    return true;
                                  }),
                   workers_.end());
    // Shared by the worker's thread and its list entry, because entries move when the vector grows
    // or shrinks.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, i, done] {
                          Serve(fd, i);
                          done->store(true);
                        }),
                        done});
  }
}

void RawTlsServer::Serve(int fd, size_t index) {
  BlockSignalsOnThisThread();
  void* ssl = nullptr;
  if (ctx_) {
    SSL* s = SSL_new(static_cast<SSL_CTX*>(ctx_));
    if (!s) {
      ::close(fd);
      return;
    }
    SSL_set_fd(s, fd);
    ssl = s;
  }
  RawConnection connection(this, fd, ssl);
  if (ssl && !connection.Handshake()) return;
  if (ssl && SSL_session_reused(static_cast<SSL*>(ssl))) resumed_.fetch_add(1);
  if (scripts_.empty()) return;
  // With two scripts, connections 0 and 1 get their own and connection 5 gets the second again.
  // One script object can thus run on several threads at once, so state it captures needs its own
  // locking.
  scripts_[std::min(index, scripts_.size() - 1)](connection);
}

RawTlsServer::Script Answer(std::string response) {
  return [response](RawConnection& c) {
    // An empty request means the peer left early; nothing is sent, and the connection's destructor
    // closes the socket.
    if (c.ReadRequest().empty()) return;
    c.Send(response);
    c.Close();
  };
}

}  // namespace nimbrel::test
