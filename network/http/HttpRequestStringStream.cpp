/*
 * Serves a body from the stream's own string, so the caller's text may change or go away once the
 * constructor returns.
 */
#include "network/http/HttpRequestStringStream.h"

#include <algorithm>
#include <cstring>

namespace nuvra::network {

HttpRequestStringStream::HttpRequestStringStream(std::weak_ptr<HttpRequest> request, const std::string& text)
    : HttpStream(std::move(request)), text_(text) {
  SetTotal(text_.size());
}

bool HttpRequestStringStream::Open() {
  cursor_ = 0;
  return true;
}

uint32_t HttpRequestStringStream::ReadImpl(void* buffer, uint32_t wanted) {
  // With 5 bytes left and 8 wanted, n is 5; at the end it is 0.
  size_t n = std::min<size_t>(wanted, text_.size() - cursor_);
  std::memcpy(buffer, text_.data() + cursor_, n);
  cursor_ += n;
  return static_cast<uint32_t>(n);
}

}  // namespace nuvra::network
