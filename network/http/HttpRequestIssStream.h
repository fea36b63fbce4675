// Body source: the caller's stream, read up to the declared size. The
// stream's count is zeroed before each read; a failure it answers ends the
// exchange.
#ifndef NIMBREL_NETWORK_HTTP_HTTPREQUESTISSSTREAM_H_
#define NIMBREL_NETWORK_HTTP_HTTPREQUESTISSSTREAM_H_

#include "network/http/HttpStream.h"

namespace nuvra::network {

class HttpRequestIssStream : public HttpStream {
 public:
  // Takes a reference on `stream` (released with this object).
  HttpRequestIssStream(std::weak_ptr<HttpRequest> request, win::ISequentialStream* stream, uint64_t size);

 protected:
  uint32_t ReadImpl(void* buffer, uint32_t wanted) override;

 private:
  win::ComPtr<win::ISequentialStream> stream_;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_HTTPREQUESTISSSTREAM_H_
