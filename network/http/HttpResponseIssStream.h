// Response sink: the caller's stream. A failure it answers ends the exchange.
#ifndef NIMBREL_NETWORK_HTTP_HTTPRESPONSEISSSTREAM_H_
#define NIMBREL_NETWORK_HTTP_HTTPRESPONSEISSSTREAM_H_

#include "network/http/HttpStream.h"

namespace nuvra::network {

class HttpResponseIssStream : public HttpStream {
 public:
  // Takes a reference on `stream` (released with this object).
  HttpResponseIssStream(std::weak_ptr<HttpRequest> request, win::ISequentialStream* stream);

 protected:
  uint32_t WriteImpl(const void* buffer, uint32_t bytes) override;

 private:
  win::ComPtr<win::ISequentialStream> stream_;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_HTTPRESPONSEISSSTREAM_H_
