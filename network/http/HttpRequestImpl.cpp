/*
 * Keeps what a caller configures on a request and passes it on in two directions. Body and
 * response-target setters store the value under the lock, release it and then call a hook that a
 * derived class implements; the notify methods copy the observer under the lock and call it
 * afterwards. The lock is built on std::mutex, so a hook or observer that calls an accessor here
 * would block on its own thread if the lock were still held. Pointers to body memory and to
 * streams are stored raw, without a copy or a reference.
 */
#include "network/http/HttpRequestImpl.h"

#include "network/http/HttpRequestObserver.h"
#include "network/http/Win32HttpRequestOptions.h"

namespace nuvra::network {

HttpRequestImpl::HttpRequestImpl() : options_(Win32HttpRequestOptions::Create()) {}

std::shared_ptr<HttpRequestOptionsBase> HttpRequestImpl::GetOptions() {
  Lockable::ScopedLock lock(*this);
  return options_;
}

void HttpRequestImpl::SetOptions(std::shared_ptr<HttpRequestOptionsBase> options) {
  // Null stands for a fresh options object, as in the constructor; it is created before the lock
  // is taken, so the lock covers only the assignment.
  if (!options) options = Win32HttpRequestOptions::Create();
  Lockable::ScopedLock lock(*this);
  options_ = std::move(options);
}

std::string HttpRequestImpl::GetUrl() {
  Lockable::ScopedLock lock(*this);
  return url_;
}

void HttpRequestImpl::SetUrl(const std::string& url) {
  Lockable::ScopedLock lock(*this);
  url_ = url;
}

std::string HttpRequestImpl::GetMethod() {
  Lockable::ScopedLock lock(*this);
  return method_;
}

void HttpRequestImpl::SetMethod(const std::string& method) {
  Lockable::ScopedLock lock(*this);
  method_ = method;
}

std::string HttpRequestImpl::GetHeader(const std::string& name) {
  Lockable::ScopedLock lock(*this);
  auto it = headers_.find(name);
  // An absent header and one set to an empty value look the same to the caller.
  return it == headers_.end() ? std::string() : it->second;
}

void HttpRequestImpl::SetHeader(const std::string& name, const std::string& value) {
  Lockable::ScopedLock lock(*this);
  headers_[name] = value;  // an existing entry keeps the spelling first set
}

std::shared_ptr<HttpHeaderMap> HttpRequestImpl::GetHeaders() {
  Lockable::ScopedLock lock(*this);
  // The copy lets the caller read or change the map without the lock and without touching the
  // request.
  return std::make_shared<HttpHeaderMap>(headers_);
}

std::shared_ptr<HttpRequestObserver> HttpRequestImpl::GetObserver() {
  Lockable::ScopedLock lock(*this);
  return observer_;
}

void HttpRequestImpl::SetObserver(std::shared_ptr<HttpRequestObserver> observer) {
  Lockable::ScopedLock lock(*this);
  observer_ = std::move(observer);
}

// Each body setter calls this first, so at most one of the four sources is set and the last setter
// wins: SetBodyString after SetBodyFile leaves body_file_ empty. Taking the lock again in here
// would deadlock.
void HttpRequestImpl::ClearBody() {
  body_string_.clear();
  body_file_.clear();
  body_data_ = nullptr;
  body_data_size_ = 0;
  body_stream_ = nullptr;
  body_stream_size_ = 0;
}

std::string HttpRequestImpl::GetBodyFile() {
  Lockable::ScopedLock lock(*this);
  return body_file_;
}

void HttpRequestImpl::SetBodyFile(const std::string& path) {
  {
    Lockable::ScopedLock lock(*this);
    ClearBody();
    body_file_ = path;
  }
  OnBodyFileSet(path);
}

std::string HttpRequestImpl::GetBodyString() {
  Lockable::ScopedLock lock(*this);
  return body_string_;
}

void HttpRequestImpl::SetBodyString(const std::string& body) {
  {
    Lockable::ScopedLock lock(*this);
    ClearBody();
    body_string_ = body;
  }
  OnBodyStringSet(body);
}

const void* HttpRequestImpl::GetBodyData(uint64_t* size) {
  Lockable::ScopedLock lock(*this);
  // Pointer and size are read under one lock so that they belong to the same SetBodyData call;
  // size may be null.
  if (size) *size = body_data_size_;
  return body_data_;
}

void HttpRequestImpl::SetBodyData(const void* data, uint64_t size) {
  {
    Lockable::ScopedLock lock(*this);
    ClearBody();
    body_data_ = data;
    body_data_size_ = size;
  }
  OnBodyDataSet(data, size);
}

win::ISequentialStream* HttpRequestImpl::GetBodyStream(uint64_t* size) {
  Lockable::ScopedLock lock(*this);
  if (size) *size = body_stream_size_;
  return body_stream_;
}

void HttpRequestImpl::SetBodyStream(win::ISequentialStream* stream, uint64_t size) {
  {
    Lockable::ScopedLock lock(*this);
    ClearBody();
    body_stream_ = stream;
    body_stream_size_ = size;
  }
  OnBodyStreamSet(stream, size);
}

std::string HttpRequestImpl::GetResponseFile() {
  Lockable::ScopedLock lock(*this);
  return response_file_;
}

void HttpRequestImpl::SetResponseFile(const std::string& path) {
  {
    Lockable::ScopedLock lock(*this);
    response_stream_ = nullptr;
    response_file_ = path;
  }
  OnResponseFileSet(path);
}

win::ISequentialStream* HttpRequestImpl::GetResponseStream() {
  Lockable::ScopedLock lock(*this);
  return response_stream_;
}

void HttpRequestImpl::SetResponseStream(win::ISequentialStream* stream) {
  {
    Lockable::ScopedLock lock(*this);
    response_file_.clear();
    response_stream_ = stream;
  }
  OnResponseStreamSet(stream);
}

// Takes no lock, so it does not wait for a thread that holds it. The release store pairs with the
// acquire load in IsCancelled: a thread that sees the flag also sees what was written before
// Cancel. Nothing here resets the flag.
void HttpRequestImpl::Cancel() { cancelled_.store(1, std::memory_order_release); }

bool HttpRequestImpl::IsCancelled() { return cancelled_.load(std::memory_order_acquire) != 0; }

std::shared_ptr<HttpResponse> HttpRequestImpl::GetResponse() {
  Lockable::ScopedLock lock(*this);
  return response_;
}

void HttpRequestImpl::SetSelf(const std::shared_ptr<HttpRequest>& self) { self_ = self; }

// self_ is weak so that the request does not keep itself alive; the strong copy holds it for the
// length of the callback.
std::shared_ptr<HttpRequestObserver> HttpRequestImpl::ObserverAndSelf(std::shared_ptr<HttpRequest>* self) {
  Lockable::ScopedLock lock(*this);
  *self = self_.lock();
  return observer_;
}

void HttpRequestImpl::NotifyDownloadProgress(const HttpTransferProgress& progress) {
  std::shared_ptr<HttpRequest> self;
  // The local pointer keeps the observer alive even if SetObserver replaces it during the call.
  if (auto observer = ObserverAndSelf(&self)) {
    try {
      observer->OnDownloadProgress(self, progress);
    } catch (...) {
    }
  }
}

void HttpRequestImpl::NotifyUploadProgress(const HttpTransferProgress& progress) {
  std::shared_ptr<HttpRequest> self;
  if (auto observer = ObserverAndSelf(&self)) {
    try {
      observer->OnUploadProgress(self, progress);
    } catch (...) {
    }
  }
}

void HttpRequestImpl::NotifyStarted() {
  std::shared_ptr<HttpRequest> self;
  if (auto observer = ObserverAndSelf(&self)) {
    try {
      observer->OnStarted(self);
    } catch (...) {
    }
  }
}

void HttpRequestImpl::NotifyCompleted() {
  std::shared_ptr<HttpRequest> self;
  if (auto observer = ObserverAndSelf(&self)) {
    try {
      observer->OnCompleted(self);
    } catch (...) {
    }
  }
}

void HttpRequestImpl::SetResponse(const std::shared_ptr<HttpResponse>& response) {
  std::shared_ptr<HttpRequest> self;
  std::shared_ptr<HttpRequestObserver> observer;
  {
    Lockable::ScopedLock lock(*this);
    // Stored before the observer is told, so GetResponse called from OnResponse already finds an
    // answer.
    response_ = response;
    self = self_.lock();
    observer = observer_;
  }
  if (observer) {
    try {
      observer->OnResponse(self, response);
    } catch (...) {
    }
  }
}

}  // namespace nuvra::network
