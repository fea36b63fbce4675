// One HTTP exchange as a task of the task queue: a worker runs the whole
// synchronous Send, and the queue's dispatcher hands the finished task back
// to the queue's owner thread, where the completion is called once with the
// task, the result and the request.
//
// A task cancelled before a worker took it never runs and its completion is
// never called; cancelled while its exchange runs, it completes with 1001.
// When Run ends with an exception the completion gets the preset 1000.
#ifndef NIMBREL_NETWORK_HTTP_ASYNCHTTPREQUEST_H_
#define NIMBREL_NETWORK_HTTP_ASYNCHTTPREQUEST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "network/http/HttpRequest.h"
#include "network/http/HttpResult.h"
#include "network/thread/Queue.h"

namespace nuvra::network {

class AsyncHttpRequest : public thread::Queue::Task {
 public:
  using Completion = std::function<void(const std::shared_ptr<AsyncHttpRequest>& task, HttpResult result,
                                        const std::shared_ptr<HttpRequest>& request)>;

  // Null for a null request (the completion is released uncalled). The
  // dispatch mode is the queue task's (0 never, 1 posted, else sent);
  // priority 1, result 1000. The caller then hands it to Queue::Enqueue.
  static std::shared_ptr<AsyncHttpRequest> Create(const std::shared_ptr<HttpRequest>& request, Completion completion,
                                                  uint32_t dispatch_mode);
  ~AsyncHttpRequest() override;

  // Any thread: cancels the request (a running exchange ends with 1001),
  // then takes the task out of the queue if it has not started.
  void Cancel() override;
  // "AsyncHttpRequest".
  std::string GetName() const override;
  // Worker thread: the exchange; its result is kept.
  void Run() override;
  // Owner thread: calls the completion the first time, with no lock held,
  // then releases it, so a second dispatch calls nothing.
  void OnDispatched() override;

  const std::shared_ptr<HttpRequest>& GetRequest() const { return request_; }
  // 1000 until Run has stored the exchange's result.
  HttpResult GetResult() const;
  // Run has ended (normally or by an exception).
  bool HasRun() const;

 private:
  AsyncHttpRequest(std::shared_ptr<HttpRequest> request, Completion completion, uint32_t dispatch_mode);

  const std::shared_ptr<HttpRequest> request_;  // never null
  Completion completion_;                       // empty once called
  HttpResult result_ = kHttpResultFailed;
  bool has_run_ = false;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_ASYNCHTTPREQUEST_H_
