/*
 * Holds the status, headers and text of an answer; the body accessors are left to a derived class.
 * The lock guards the text and the header pointer, while the status is an atomic read and written
 * without it.
 */
#include "network/http/HttpResponseImpl.h"

namespace nuvra::network {

HttpResponseImpl::HttpResponseImpl(uint32_t status, const std::string& text,
                                   const std::shared_ptr<HttpHeaderMap>& headers)
    : status_code_(status),
      headers_(headers ? std::make_shared<HttpHeaderMap>(*headers) : nullptr),
      text_(text) {}

uint32_t HttpResponseImpl::GetStatusCode() { return status_code_.load(std::memory_order_relaxed); }

void HttpResponseImpl::SetStatusCode(uint32_t status) { status_code_.store(status, std::memory_order_relaxed); }

std::string HttpResponseImpl::GetHeader(const std::string& name) {
  Lockable::ScopedLock lock(*this);
  if (!headers_) return std::string();
  auto it = headers_->find(name);
  return it == headers_->end() ? std::string() : it->second;
}

// The lock covers the pointer, not the map behind it: changes a caller makes through the result
// show up in GetHeader, which reads the same map.
std::shared_ptr<HttpHeaderMap> HttpResponseImpl::GetHeaders() {
  Lockable::ScopedLock lock(*this);
  return headers_;
}

std::string HttpResponseImpl::GetText() {
  Lockable::ScopedLock lock(*this);
  return text_;
}

void HttpResponseImpl::SetText(const std::string& text) {
  Lockable::ScopedLock lock(*this);
  text_ = text;
}

void HttpResponseImpl::SetHeaders(std::shared_ptr<HttpHeaderMap> headers) {
  Lockable::ScopedLock lock(*this);
  headers_ = std::move(headers);
}

}  // namespace nuvra::network
