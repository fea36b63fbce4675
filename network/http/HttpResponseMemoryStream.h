// Response sink: appends to a byte array that Send owns, up to a cap (64 MiB
// unless set); a body past the cap fails the exchange.
#ifndef NIMBREL_NETWORK_HTTP_HTTPRESPONSEMEMORYSTREAM_H_
#define NIMBREL_NETWORK_HTTP_HTTPRESPONSEMEMORYSTREAM_H_

#include <vector>

#include "network/http/HttpStream.h"

namespace nuvra::network {

class HttpResponseMemoryStream : public HttpStream {
 public:
  HttpResponseMemoryStream(std::weak_ptr<HttpRequest> request, std::vector<uint8_t>* bytes);

  // Process-wide; any thread.
  static void SetMaxBodySize(uint64_t bytes);
  static uint64_t GetMaxBodySize();

 protected:
  bool Open() override;
  uint32_t WriteImpl(const void* buffer, uint32_t bytes) override;

 private:
  std::vector<uint8_t>* bytes_;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_HTTPRESPONSEMEMORYSTREAM_H_
