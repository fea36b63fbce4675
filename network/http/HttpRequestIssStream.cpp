/*
 * Passes reads on to the caller's stream, with the declared size as the total at which the base
 * class stops asking.
 */
#include "network/http/HttpRequestIssStream.h"

#include <stdexcept>

namespace nuvra::network {

HttpRequestIssStream::HttpRequestIssStream(std::weak_ptr<HttpRequest> request, win::ISequentialStream* stream,
                                           uint64_t size)
    : HttpStream(std::move(request)), stream_(stream) {
  SetTotal(size);
}

uint32_t HttpRequestIssStream::ReadImpl(void* buffer, uint32_t wanted) {
  if (!stream_) return 0;
  uint32_t n = 0;
  win::HRESULT hr = stream_->Read(buffer, wanted, &n);
  // Only failure codes throw; a short or zero count with a success code is returned as it is.
  if (win::FAILED(hr)) throw std::runtime_error("body stream failed");
  return n;
}

}  // namespace nuvra::network
