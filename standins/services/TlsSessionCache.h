// The server's TLS session cache, so that clients resume sessions on new
// connections as they do with any ordinary HTTPS server. OpenSSL's own cache
// is not enough here: it forgets a session whose connection the server freed
// without sending close_notify, and the HTTP layer frees every connection
// that the client closed first that way, so no client could ever resume.
// This cache keeps each session as its encoded bytes, which that does not
// touch; OpenSSL still checks a session's age and context on every lookup.
#ifndef NIMBREL_STANDINS_SERVICES_TLSSESSIONCACHE_H_
#define NIMBREL_STANDINS_SERVICES_TLSSESSIONCACHE_H_

#include <openssl/ssl.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace nimbrel::services {

class TlsSessionCache {
 public:
  TlsSessionCache() = default;
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  // Serves `ctx`'s session lookups from this cache, which must outlive
  // every connection of `ctx`. False when OpenSSL refuses a setting.
  bool Install(SSL_CTX* ctx);

  // Handshakes of `ctx` that resumed a cached session.
  static long Resumed(SSL_CTX* ctx) { return SSL_CTX_sess_hits(ctx); }

 private:
  // Enough for every client of a test or a benchmark; the oldest go first.
  static constexpr size_t kMaxSessions = 1024;

  static int OnNew(SSL* ssl, SSL_SESSION* session);
  static SSL_SESSION* OnGet(SSL* ssl, const unsigned char* id, int length, int* copy);
  static TlsSessionCache* Of(SSL* ssl);

  std::mutex mu_;
  std::map<std::string, std::string> sessions_;  // session id -> DER
  std::deque<std::string> order_;                // ids, oldest first
};

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_TLSSESSIONCACHE_H_
