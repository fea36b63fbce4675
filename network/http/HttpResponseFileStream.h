// Response sink: a file, created or truncated at the first body byte (an
// answer without a body leaves an existing file alone) and opened once; a
// file that cannot be opened or written fails the exchange.
#ifndef NIMBREL_NETWORK_HTTP_HTTPRESPONSEFILESTREAM_H_
#define NIMBREL_NETWORK_HTTP_HTTPRESPONSEFILESTREAM_H_

#include <string>

#include "network/http/HttpStream.h"

namespace nuvra::network {

class HttpResponseFileStream : public HttpStream {
 public:
  HttpResponseFileStream(std::weak_ptr<HttpRequest> request, const std::u16string& path);
  ~HttpResponseFileStream() override;

 protected:
  bool Open() override;
  void Close() override;
  uint32_t WriteImpl(const void* buffer, uint32_t bytes) override;

 private:
  std::u16string path_;
  int fd_ = -1;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_HTTPRESPONSEFILESTREAM_H_
