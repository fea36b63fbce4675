#ifndef NIMBREL_NETWORK_HTTP_WIN32HTTPRESPONSEIMPL_H_
#define NIMBREL_NETWORK_HTTP_WIN32HTTPRESPONSEIMPL_H_

#include <vector>

#include "network/http/HttpResponseImpl.h"

namespace nuvra::network {

// Adds the body collected in memory.
class Win32HttpResponseImpl : public HttpResponseImpl {
 public:
  using HttpResponseImpl::HttpResponseImpl;

  std::string GetBody() override;
  const void* GetBodyData(uint64_t* size) override;
  // Takes the bytes over (swaps them in); `bytes` is left with the old body.
  void SetBodyBytes(std::vector<uint8_t>& bytes);

 private:
  std::vector<uint8_t> body_;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_WIN32HTTPRESPONSEIMPL_H_
