/*
 * Passes response chunks on to the caller's stream.
 */
#include "network/http/HttpResponseIssStream.h"

#include <stdexcept>

namespace nuvra::network {

HttpResponseIssStream::HttpResponseIssStream(std::weak_ptr<HttpRequest> request, win::ISequentialStream* stream)
    : HttpStream(std::move(request)), stream_(stream) {}

uint32_t HttpResponseIssStream::WriteImpl(const void* buffer, uint32_t bytes) {
  if (!stream_) return 0;
  uint32_t n = 0;
  win::HRESULT hr = stream_->Write(buffer, bytes, &n);
  if (win::FAILED(hr)) throw std::runtime_error("response stream failed");
  // May be less than bytes; the base reports this count to its caller and adds it to the progress.
  return n;
}

}  // namespace nuvra::network
