/*
 * A worker's Run and the owner thread's OnDispatched meet in result_ and completion_, which the
 * task's lock guards; the exchange and the completion themselves run outside it.
 */
#include "network/http/AsyncHttpRequest.h"

#include <utility>

namespace nuvra::network {

std::shared_ptr<AsyncHttpRequest> AsyncHttpRequest::Create(const std::shared_ptr<HttpRequest>& request,
                                                           Completion completion, uint32_t dispatch_mode) {
  if (!request) return nullptr;
  return std::shared_ptr<AsyncHttpRequest>(new AsyncHttpRequest(request, std::move(completion), dispatch_mode));
}

AsyncHttpRequest::AsyncHttpRequest(std::shared_ptr<HttpRequest> request, Completion completion,
                                   uint32_t dispatch_mode)
    : Task(dispatch_mode), request_(std::move(request)), completion_(std::move(completion)) {}

AsyncHttpRequest::~AsyncHttpRequest() = default;

void AsyncHttpRequest::Cancel() {
  // The request goes first, so a worker that takes the task between these two calls sends a
  // request already cancelled.
  request_->Cancel();
  Task::Cancel();
}

std::string AsyncHttpRequest::GetName() const { return "AsyncHttpRequest"; }

void AsyncHttpRequest::Run() {
  struct MarkRun {
    AsyncHttpRequest* task;
    ~MarkRun() {
      ScopedLock lock(*task);
      task->has_run_ = true;
    }
  } mark{this};
  const HttpResult result = request_->Send();
  ScopedLock lock(*this);
  result_ = result;
}

void AsyncHttpRequest::OnDispatched() {
  Completion completion;
  HttpResult result;
  {
    ScopedLock lock(*this);
    if (!completion_) return;
    completion = std::move(completion_);
    // A moved-from std::function is left in an unspecified state, so this reset is what makes a
    // second dispatch return early.
    completion_ = nullptr;
    result = result_;
  }
  std::shared_ptr<AsyncHttpRequest> self = std::static_pointer_cast<AsyncHttpRequest>(this->self().lock());
  completion(self, result, request_);
  // `completion` goes here, with whatever it holds bound.
}

HttpResult AsyncHttpRequest::GetResult() const {
  ScopedLock lock(*this);
  return result_;
}

bool AsyncHttpRequest::HasRun() const {
  ScopedLock lock(*this);
  return has_run_;
}

}  // namespace nuvra::network
