#ifndef NIMBREL_NETWORK_HTTP_HTTPRESPONSEIMPL_H_
#define NIMBREL_NETWORK_HTTP_HTTPRESPONSEIMPL_H_

#include <atomic>

#include "network/http/HttpResponse.h"
#include "network/thread/Lockable.h"

namespace nuvra::network {

// Status, headers and text. The status is written only by the thread that
// runs the exchange, before Send returns, and so needs no lock.
class HttpResponseImpl : public HttpResponse, public thread::Lockable<thread::MutexLockImpl<std::mutex>> {
 public:
  // `headers` is copied into a map the response owns alone.
  HttpResponseImpl(uint32_t status, const std::string& text, const std::shared_ptr<HttpHeaderMap>& headers);

  uint32_t GetStatusCode() override;
  std::string GetHeader(const std::string& name) override;
  std::shared_ptr<HttpHeaderMap> GetHeaders() override;
  std::string GetText() override;
  virtual void SetText(const std::string& text);
  // Stored as given.
  virtual void SetHeaders(std::shared_ptr<HttpHeaderMap> headers);
  void SetStatusCode(uint32_t status);

 private:
  std::atomic<uint32_t> status_code_;
  std::shared_ptr<HttpHeaderMap> headers_;
  std::string text_;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_HTTPRESPONSEIMPL_H_
