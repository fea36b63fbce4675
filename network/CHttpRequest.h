// The program's request wrapper: one HTTP request with the caller's
// completion and progress callbacks and the payload size that counts against
// the request manager's in-flight budget. Narrow strings are UTF-8.
//
// The caller owns the wrapper. After an asynchronous Send that answered 200
// it must keep the wrapper (and its callbacks, contexts and any body memory)
// unchanged until the completion has been called, and may delete it inside
// that call. Every forwarder does nothing when the request is missing.
#ifndef NIMBREL_NETWORK_CHTTPREQUEST_H_
#define NIMBREL_NETWORK_CHTTPREQUEST_H_

#include <cstdint>
#include <memory>
#include <string>

#include "network/http/HttpRequest.h"

class CHttpRequest {
 public:
  // The result (HttpResult), the wrapper and the two context words.
  using CompletionFunction = void (*)(uint32_t result, CHttpRequest* request, void* context1, void* context2);
  // Percent of the current transfer, on the thread that runs the exchange.
  using ProgressFunction = void (*)(uint32_t percent, CHttpRequest* request, void* context);

  // A new WinHTTP request: "GET", default options, no headers.
  CHttpRequest();
  ~CHttpRequest();

  CHttpRequest(const CHttpRequest&) = delete;
  CHttpRequest& operator=(const CHttpRequest&) = delete;

  void SetURL(const std::string& url);
  void SetMethod(const std::string& method);
  void SetHeader(const std::string& name, const std::string& value);
  void SetBody(const std::string& text);
  // Not copied: the memory must outlive the exchange.
  void SetBodyData(const void* data, uint64_t size);
  // Only a non-empty path naming an existing regular file is taken.
  void SetBodyFile(const std::string& path);

  void SetCompletionCallback(CompletionFunction completion, void* context1, void* context2);
  // Also attaches the observer that turns transfer progress into percents.
  void SetProgressCallback(ProgressFunction progress, void* context);

  // Bytes counted against the in-flight budget (the body size of a large
  // upload); 0 by default. Read by the manager when it starts the request.
  void SetPayloadSize(uint64_t bytes) { payload_size_ = bytes; }
  uint64_t GetPayloadSize() const { return payload_size_; }

  // async 0: the whole exchange here, its HttpResult returned. Otherwise
  // 200 when the request manager took the request (exactly one completion
  // follows) or 1000 when it refused it (none follows).
  uint32_t Send(uint16_t async);

  // Empty, then the response's body or header when there is a response.
  void GetResponseBody(std::string* out) const;
  void GetResponseHeader(std::string* out, const std::string& name) const;

  // Any thread; a running exchange ends with 1001.
  void Cancel();

  const std::shared_ptr<nuvra::network::HttpRequest>& GetRequest() const { return request_; }
  CompletionFunction GetCompletion() const { return completion_; }
  void* GetContext1() const { return context1_; }
  void* GetContext2() const { return context2_; }
  ProgressFunction GetProgress() const { return progress_; }
  void* GetProgressContext() const { return progress_context_; }

 private:
  std::shared_ptr<nuvra::network::HttpRequest> request_;
  CompletionFunction completion_ = nullptr;
  void* context1_ = nullptr;
  void* context2_ = nullptr;
  ProgressFunction progress_ = nullptr;
  void* progress_context_ = nullptr;
  uint64_t payload_size_ = 0;
};

#endif  // NIMBREL_NETWORK_CHTTPREQUEST_H_
