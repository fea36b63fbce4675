// Body source: the caller's memory, not copied; the caller keeps it alive
// until the exchange ends.
#ifndef NIMBREL_NETWORK_HTTP_HTTPREQUESTMEMORYSTREAM_H_
#define NIMBREL_NETWORK_HTTP_HTTPREQUESTMEMORYSTREAM_H_

#include "network/http/HttpStream.h"

namespace nuvra::network {

class HttpRequestMemoryStream : public HttpStream {
 public:
  HttpRequestMemoryStream(std::weak_ptr<HttpRequest> request, const void* data, uint64_t size);

 protected:
  bool Open() override;
  uint32_t ReadImpl(void* buffer, uint32_t wanted) override;

 private:
  const uint8_t* start_;
  const uint8_t* cursor_;
  const uint8_t* end_;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_HTTPREQUESTMEMORYSTREAM_H_
