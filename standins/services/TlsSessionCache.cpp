/*
 * Stores TLS sessions as DER bytes in a map that OpenSSL reaches through two callbacks. Installing
 * the cache puts its pointer in the SSL_CTX, and the static callbacks fetch it from there. A new
 * session is encoded and stored under its id, and a later lookup decodes a fresh object from those
 * bytes. One mutex guards the map and the queue of ids, which must list the same ids.
 */
#include "standins/services/TlsSessionCache.h"

namespace nimbrel::services {

namespace {

// The context a session belongs to; a session of another context is never
// resumed here.
constexpr unsigned char kSessionContext[] = "nimbrel-services";

int CacheIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

bool TlsSessionCache::Install(SSL_CTX* ctx) {
  if (CacheIndex() < 0 || SSL_CTX_set_ex_data(ctx, CacheIndex(), this) != 1) return false;
  if (SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1) != 1) return false;
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(ctx, &OnNew);
  SSL_CTX_sess_set_get_cb(ctx, &OnGet);
  return true;
}

TlsSessionCache* TlsSessionCache::Of(SSL* ssl) {
  return static_cast<TlsSessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CacheIndex()));
}

int TlsSessionCache::OnNew(SSL* ssl, SSL_SESSION* session) {
  TlsSessionCache* cache = Of(ssl);
  unsigned int id_length = 0;
  const unsigned char* id = SSL_SESSION_get_id(session, &id_length);
  const int size = i2d_SSL_SESSION(session, nullptr);
  if (cache == nullptr || id_length == 0 || size <= 0) return 0;
  std::string der(static_cast<size_t>(size), '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
  // i2d moves the pointer it is given past the bytes it writes, hence the separate `out`.
  if (i2d_SSL_SESSION(session, &out) != size) return 0;
  std::string key(reinterpret_cast<const char*>(id), id_length);
  std::lock_guard<std::mutex> lock(cache->mu_);
  // A known id keeps its place in the queue and gets new bytes; queued twice, its first eviction
  // would drop a live entry. A 1025th id pushes out the front one.
  if (cache->sessions_.count(key) == 0) {
    cache->order_.push_back(key);
    if (cache->order_.size() > kMaxSessions) {
      cache->sessions_.erase(cache->order_.front());
      cache->order_.pop_front();
    }
  }
  cache->sessions_[std::move(key)] = std::move(der);
  return 0;  // no reference kept: the cache holds bytes
}

SSL_SESSION* TlsSessionCache::OnGet(SSL* ssl, const unsigned char* id, int length, int* copy) {
  *copy = 0;  // the session returned is a new object that OpenSSL then owns
  TlsSessionCache* cache = Of(ssl);
  if (cache == nullptr || length <= 0) return nullptr;
  std::string der;
  {
    // The bytes are copied out so that decoding runs without the lock, unaffected by a later
    // eviction.
    std::lock_guard<std::mutex> lock(cache->mu_);
    auto it = cache->sessions_.find(std::string(reinterpret_cast<const char*>(id), static_cast<size_t>(length)));
    if (it == cache->sessions_.end()) return nullptr;
    der = it->second;
  }
  const unsigned char* in = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_SSL_SESSION(nullptr, &in, static_cast<long>(der.size()));
}

}  // namespace nimbrel::services
