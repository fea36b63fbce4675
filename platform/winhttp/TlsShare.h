// What the TLS of every request in the process shares, as the system's TLS
// layer does on Windows: the trusted certificates, read once and read again
// when their file changes, and a cache of TLS sessions, so that a new
// connection to a host resumes its last session instead of a full
// handshake. Every connection still verifies the peer's chain and name: a
// resumed session carries the certificate it was verified with, and the
// cache lives and dies with the certificates it was verified against, so a
// changed trust file never lets a session from before it through.
#ifndef NIMBREL_PLATFORM_WINHTTP_TLSSHARE_H_
#define NIMBREL_PLATFORM_WINHTTP_TLSSHARE_H_

#include <curl/curl.h>
#include <openssl/types.h>

#include <memory>
#include <mutex>

namespace win::internal {

class TlsShare {
 public:
  // The share for the trusted certificates as they are now: those of
  // CURL_CA_BUNDLE when set, else libcurl's default file, and libcurl's
  // default folder. Null when the file cannot be read; the transfer then
  // lets libcurl read it, which fails as it would have. Any thread.
  static std::shared_ptr<TlsShare> Current();

  ~TlsShare();
  TlsShare(const TlsShare&) = delete;
  TlsShare& operator=(const TlsShare&) = delete;

  // Makes `easy` use the session cache and these certificates in place of
  // reading any itself. The share must outlive `easy`.
  CURLcode Apply(CURL* easy);

 private:
  TlsShare() = default;
  static CURLcode OnSslContext(CURL* easy, void* ssl_ctx, void* self);
  static void Lock(CURL* easy, curl_lock_data data, curl_lock_access access, void* self);
  static void Unlock(CURL* easy, curl_lock_data data, void* self);

  CURLSH* share_ = nullptr;
  X509_STORE* store_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

}  // namespace win::internal

#endif  // NIMBREL_PLATFORM_WINHTTP_TLSSHARE_H_
