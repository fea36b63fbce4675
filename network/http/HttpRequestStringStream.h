// Body source: its own copy of a text.
#ifndef NIMBREL_NETWORK_HTTP_HTTPREQUESTSTRINGSTREAM_H_
#define NIMBREL_NETWORK_HTTP_HTTPREQUESTSTRINGSTREAM_H_

#include <string>

#include "network/http/HttpStream.h"

namespace nuvra::network {

class HttpRequestStringStream : public HttpStream {
 public:
  HttpRequestStringStream(std::weak_ptr<HttpRequest> request, const std::string& text);

 protected:
  bool Open() override;
  uint32_t ReadImpl(void* buffer, uint32_t wanted) override;

 private:
  std::string text_;
  // Index of the next byte to hand out. It never passes text_.size(), since ReadImpl adds at most
  // what is left; otherwise the unsigned subtraction there would wrap.
  size_t cursor_ = 0;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_HTTPREQUESTSTRINGSTREAM_H_
