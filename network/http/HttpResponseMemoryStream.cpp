/*
 * Collects a response body in a vector it does not own, under a process-wide size cap that is read
 * again on each write, so a change takes effect mid-body.
 */
#include "network/http/HttpResponseMemoryStream.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace nuvra::network {
namespace {
std::atomic<uint64_t> g_max_body{64ull << 20};
}  // namespace

HttpResponseMemoryStream::HttpResponseMemoryStream(std::weak_ptr<HttpRequest> request, std::vector<uint8_t>* bytes)
    : HttpStream(std::move(request)), bytes_(bytes) {}

void HttpResponseMemoryStream::SetMaxBodySize(uint64_t bytes) { g_max_body.store(bytes); }
uint64_t HttpResponseMemoryStream::GetMaxBodySize() { return g_max_body.load(); }

bool HttpResponseMemoryStream::Open() {
  bytes_->clear();
  // A known length is reserved at once (within the cap) so the body grows without copies.
  bytes_->reserve(static_cast<size_t>(std::min(GetTotal(), GetMaxBodySize())));
  return true;
}

uint32_t HttpResponseMemoryStream::WriteImpl(const void* buffer, uint32_t bytes) {
  // Checked before the insert, so a refused chunk leaves the vector as it was. With a cap of 10
  // and 8 bytes held, 2 more fit and 3 throw, which the base's Write turns into E_FAIL.
  if (bytes_->size() + static_cast<uint64_t>(bytes) > GetMaxBodySize())
    throw std::length_error("response body above the in-memory cap");
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  bytes_->insert(bytes_->end(), p, p + bytes);
  return bytes;
}

}  // namespace nuvra::network
