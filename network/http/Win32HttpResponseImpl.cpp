/*
 * Keeps a response body as raw bytes and hands it out as a string copy or a direct pointer.
 */
#include "network/http/Win32HttpResponseImpl.h"

namespace nuvra::network {

std::string Win32HttpResponseImpl::GetBody() {
  Lockable::ScopedLock lock(*this);
  return std::string(body_.begin(), body_.end());
}

// The pointer leads into body_ itself; SetBodyBytes moves that buffer to its caller's vector.
const void* Win32HttpResponseImpl::GetBodyData(uint64_t* size) {
  Lockable::ScopedLock lock(*this);
  if (size) *size = body_.size();
  return body_.empty() ? nullptr : body_.data();
}

void Win32HttpResponseImpl::SetBodyBytes(std::vector<uint8_t>& bytes) {
  Lockable::ScopedLock lock(*this);
  body_.swap(bytes);
}

}  // namespace nuvra::network
