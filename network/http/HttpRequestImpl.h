// The state of a request, without the platform work: every accessor takes
// the object's lock; the cancelled flag is atomic and read without it. The
// body and response-target setters release the lock before their hook runs.
#ifndef NIMBREL_NETWORK_HTTP_HTTPREQUESTIMPL_H_
#define NIMBREL_NETWORK_HTTP_HTTPREQUESTIMPL_H_

#include <atomic>

#include "network/http/HttpRequest.h"
#include "network/http/HttpTransferProgress.h"
#include "network/thread/Lockable.h"

namespace nuvra::network {

class HttpRequestImpl : public HttpRequest, public thread::Lockable<thread::MutexLockImpl<std::mutex>> {
 public:
  HttpRequestImpl();

  std::shared_ptr<HttpRequestOptionsBase> GetOptions() override;
  void SetOptions(std::shared_ptr<HttpRequestOptionsBase> options) override;
  std::string GetUrl() override;
  void SetUrl(const std::string& url) override;
  std::string GetMethod() override;
  void SetMethod(const std::string& method) override;
  std::string GetHeader(const std::string& name) override;
  void SetHeader(const std::string& name, const std::string& value) override;
  std::shared_ptr<HttpHeaderMap> GetHeaders() override;
  std::shared_ptr<HttpRequestObserver> GetObserver() override;
  void SetObserver(std::shared_ptr<HttpRequestObserver> observer) override;
  std::string GetBodyFile() override;
  void SetBodyFile(const std::string& path) override;
  std::string GetBodyString() override;
  void SetBodyString(const std::string& body) override;
  const void* GetBodyData(uint64_t* size) override;
  void SetBodyData(const void* data, uint64_t size) override;
  win::ISequentialStream* GetBodyStream(uint64_t* size) override;
  void SetBodyStream(win::ISequentialStream* stream, uint64_t size) override;
  std::string GetResponseFile() override;
  void SetResponseFile(const std::string& path) override;
  win::ISequentialStream* GetResponseStream() override;
  void SetResponseStream(win::ISequentialStream* stream) override;
  void Cancel() override;
  bool IsCancelled() override;
  std::shared_ptr<HttpResponse> GetResponse() override;

  // Called once by the factory, before the request is shared.
  virtual void SetSelf(const std::shared_ptr<HttpRequest>& self);

  // Hooks by which the platform turns the body and target into streams.
  virtual void OnBodyFileSet(const std::string& path) = 0;
  virtual void OnBodyStringSet(const std::string& body) = 0;
  virtual void OnBodyDataSet(const void* data, uint64_t size) = 0;
  virtual void OnBodyStreamSet(win::ISequentialStream* stream, uint64_t size) = 0;
  virtual void OnResponseStreamSet(win::ISequentialStream* stream) = 0;
  virtual void OnResponseFileSet(const std::string& path) = 0;

  // Tell the observer, outside the lock; its exceptions are dropped.
  virtual void NotifyDownloadProgress(const HttpTransferProgress& progress);
  virtual void NotifyUploadProgress(const HttpTransferProgress& progress);
  virtual void NotifyStarted();
  virtual void NotifyCompleted();
  // Stores the response, then tells the observer.
  virtual void SetResponse(const std::shared_ptr<HttpResponse>& response);

 private:
  void ClearBody();  // under the lock
  // Copies the observer and a strong self pointer under the lock.
  std::shared_ptr<HttpRequestObserver> ObserverAndSelf(std::shared_ptr<HttpRequest>* self);

 protected:
  // The platform part reads these under the lock.
  std::shared_ptr<HttpResponse> response_;
  std::shared_ptr<HttpRequestOptionsBase> options_;
  std::string url_;
  std::string method_ = "GET";
  HttpHeaderMap headers_;
  std::shared_ptr<HttpRequestObserver> observer_;
  std::atomic<uint8_t> cancelled_{0};
  std::string body_string_;
  std::string body_file_;
  const void* body_data_ = nullptr;
  uint64_t body_data_size_ = 0;
  win::ISequentialStream* body_stream_ = nullptr;
  uint64_t body_stream_size_ = 0;
  std::string response_file_;
  win::ISequentialStream* response_stream_ = nullptr;
  std::weak_ptr<HttpRequest> self_;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_HTTPREQUESTIMPL_H_
