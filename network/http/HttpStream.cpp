/*
 * Adapts body sources and response sinks to ISequentialStream. Read and Write check for
 * cancellation, open the stream on first use, call the derived ReadImpl or WriteImpl and let
 * Advance count the bytes, report progress and close at the total. Exceptions from the derived
 * classes become E_FAIL here and do not reach the caller.
 */
#include "network/http/HttpStream.h"

#include <algorithm>

#include "network/http/HttpRequestImpl.h"

namespace nuvra::network {

HttpStream::HttpStream(std::weak_ptr<HttpRequest> request) : request_(std::move(request)) {}

win::HRESULT HttpStream::QueryInterfaceImpl(win::REFIID iid, void** object) {
  if (iid == win::IID_ISequentialStream) {
    *object = static_cast<win::ISequentialStream*>(this);
    return win::S_OK;
  }
  return win::E_NOINTERFACE;
}

win::HRESULT HttpStream::Read(void* buffer, uint32_t wanted, uint32_t* read) {
  // The strong pointer keeps the request alive for this call; a destroyed request is treated like
  // a cancelled one.
  std::shared_ptr<HttpRequest> request = request_.lock();
  if (!request || request->IsCancelled()) return win::E_ABORT;
  if (transferred_ >= total_) return win::S_FALSE;
  try {
    if (!open_) open_ = Open();
    // With a total of 10, 8 already sent and 4 wanted, allowed is 2.
    const uint32_t allowed = static_cast<uint32_t>(std::min<uint64_t>(wanted, total_ - transferred_));
    uint32_t n = std::min(ReadImpl(buffer, allowed), allowed);
    if (read) *read = n;
    return Advance(n, request, true);
  } catch (...) {
    if (read) *read = 0;
    return win::E_FAIL;
  }
}

win::HRESULT HttpStream::Advance(uint32_t n, const std::shared_ptr<HttpRequest>& request, bool upload) {
  win::HRESULT hr = win::S_FALSE;
  if (n > 0) {
    transferred_ += n;
    if (auto impl = std::dynamic_pointer_cast<HttpRequestImpl>(request)) {
      if (upload) {
        impl->NotifyUploadProgress({total_, transferred_});
      } else {
        impl->NotifyDownloadProgress({total_, transferred_});
      }
    }
    hr = win::S_OK;
  }
  // With a total of 0 no end is detected here, so a sink stays open until Finish or its
  // destruction.
  if (total_ != 0 && transferred_ >= total_) {
    Close();
    open_ = false;
  }
  return hr;
}

win::HRESULT HttpStream::Write(const void* buffer, uint32_t bytes, uint32_t* written) {
  std::shared_ptr<HttpRequest> request = request_.lock();
  if (!request || request->IsCancelled()) return win::E_ABORT;
  try {
    if (!open_) {
      // One attempt only: after a failed open, or a close at the total, later writes fail instead
      // of opening, and truncating, a file again.
      if (open_tried_) return win::E_FAIL;
      open_tried_ = true;
      open_ = Open();
      if (!open_) return win::E_FAIL;
    }
    uint32_t n = std::min(WriteImpl(buffer, bytes), bytes);
    if (written) *written = n;
    return Advance(n, request, false);
  } catch (...) {
    if (written) *written = 0;
    return win::E_FAIL;
  }
}

void HttpStream::Finish() {
  try {
    Close();
  } catch (...) {
  }
  open_ = false;
}

}  // namespace nuvra::network
