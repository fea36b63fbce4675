/*
 * Wraps one shared HTTP request: the setters forward to it, while the callbacks and their contexts
 * stay in the wrapper behind getters. Send hands both wrapper and request to the manager
 * singleton, so everything must be set before it. Results are read back through the request's
 * response.
 */
#include "network/CHttpRequest.h"

#include "network/CHttpRequestManager.h"
#include "network/CHttpRequestObserver.h"
#include "network/http/HttpResponse.h"
#include "network/http/Win32HttpRequestImpl.h"
#include "runtime/util/FileUtils.h"

CHttpRequest::CHttpRequest() {
  try {
    request_ = nuvra::network::Win32HttpRequestImpl::Create();
  } catch (...) {
    // Without memory the wrapper stays empty; Send then answers 1000.
  }
}

CHttpRequest::~CHttpRequest() = default;

void CHttpRequest::SetURL(const std::string& url) {
  if (request_) request_->SetUrl(url);
}

void CHttpRequest::SetMethod(const std::string& method) {
  if (request_) request_->SetMethod(method);
}

void CHttpRequest::SetHeader(const std::string& name, const std::string& value) {
  if (request_) request_->SetHeader(name, value);
}

void CHttpRequest::SetBody(const std::string& text) {
  if (request_) request_->SetBodyString(text);
}

void CHttpRequest::SetBodyData(const void* data, uint64_t size) {
  if (request_) request_->SetBodyData(data, size);
}

void CHttpRequest::SetBodyFile(const std::string& path) {
  // A path that fails the test is ignored without a report, and any body set earlier stays in
  // place.
  if (request_ && !path.empty() && FileExists(path)) request_->SetBodyFile(path);
}

void CHttpRequest::SetCompletionCallback(CompletionFunction completion, void* context1, void* context2) {
  completion_ = completion;
  context1_ = context1;
  context2_ = context2;
}

void CHttpRequest::SetProgressCallback(ProgressFunction progress, void* context) {
  progress_ = progress;
  progress_context_ = context;
  // Each call attaches a new observer, even when progress is null.
  if (request_) request_->SetObserver(std::make_shared<CHttpRequestObserver>());
}

uint32_t CHttpRequest::Send(uint16_t async) {
  CHttpRequestManager* manager = CHttpRequestManager::GetInstance();
  // Without a manager nothing was started, so no completion follows, whatever async says.
  if (manager == nullptr) return nuvra::network::kHttpResultFailed;
  return manager->SendRequest(this, request_, async);
}

void CHttpRequest::GetResponseBody(std::string* out) const {
  if (out == nullptr) return;
  // Clearing first means old text never survives; an empty result can mean no request, no response
  // or an empty body.
  out->clear();
  if (!request_) return;
  // The local shared pointer keeps the response alive while its body is copied.
  if (std::shared_ptr<nuvra::network::HttpResponse> response = request_->GetResponse()) *out = response->GetBody();
}

void CHttpRequest::GetResponseHeader(std::string* out, const std::string& name) const {
  if (out == nullptr) return;
  out->clear();
  if (!request_) return;
  if (std::shared_ptr<nuvra::network::HttpResponse> response = request_->GetResponse())
    *out = response->GetHeader(name);
}

void CHttpRequest::Cancel() {
  if (request_) request_->Cancel();
}
