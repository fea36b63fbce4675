/*
 * Serves a body straight from the caller's memory by moving a cursor towards its end.
 */
#include "network/http/HttpRequestMemoryStream.h"

#include <algorithm>
#include <cstring>

namespace nuvra::network {

HttpRequestMemoryStream::HttpRequestMemoryStream(std::weak_ptr<HttpRequest> request, const void* data, uint64_t size)
    : HttpStream(std::move(request)),
      start_(static_cast<const uint8_t*>(data)),
      cursor_(start_),
      end_(data ? start_ + size : nullptr) {
  // Null data counts as an empty body, whatever size says.
  SetTotal(data ? size : 0);
}

bool HttpRequestMemoryStream::Open() {
  cursor_ = start_;
  return true;
}

uint32_t HttpRequestMemoryStream::ReadImpl(void* buffer, uint32_t wanted) {
  if (start_ == nullptr) return 0;
  // With 10 bytes and reads of 4, n is 4, 4 and then 2; at the end it is 0.
  size_t n = std::min<size_t>(wanted, static_cast<size_t>(end_ - cursor_));
  std::memcpy(buffer, cursor_, n);
  cursor_ += n;
  return static_cast<uint32_t>(n);
}

}  // namespace nuvra::network
