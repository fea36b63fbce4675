// Streaming SHA-256 over OpenSSL, for request-body digests and stored assets.
#ifndef NIMBREL_STANDINS_SERVICES_SHA256_H_
#define NIMBREL_STANDINS_SERVICES_SHA256_H_

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace nimbrel::services {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t size);
  // Lower-case hex of the digest; the object starts over afterwards.
  std::string FinishHex();

  static std::string Hex(std::string_view data);

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_SHA256_H_
