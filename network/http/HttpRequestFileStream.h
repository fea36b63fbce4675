// Body source: a file, opened and measured when the stream is made (other
// processes may go on reading and writing it). Bytes the file gained after
// that are never sent.
#ifndef NIMBREL_NETWORK_HTTP_HTTPREQUESTFILESTREAM_H_
#define NIMBREL_NETWORK_HTTP_HTTPREQUESTFILESTREAM_H_

#include <string>

#include "network/http/HttpStream.h"

namespace nuvra::network {

class HttpRequestFileStream : public HttpStream {
 public:
  HttpRequestFileStream(std::weak_ptr<HttpRequest> request, const std::u16string& path);
  ~HttpRequestFileStream() override;

  // The file could not be opened.
  bool HasFailed() const override { return failed_; }

 protected:
  bool Open() override;
  void Close() override;
  uint32_t ReadImpl(void* buffer, uint32_t wanted) override;

 private:
  std::u16string path_;
  int fd_ = -1;
  bool failed_ = false;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_HTTPREQUESTFILESTREAM_H_
