// What a request reports while it is sent. Every call comes on the thread
// that runs the exchange, never under a lock; the request pointer is null
// when the request is already being destroyed. Exceptions thrown here are
// dropped.
#ifndef NIMBREL_NETWORK_HTTP_HTTPREQUESTOBSERVER_H_
#define NIMBREL_NETWORK_HTTP_HTTPREQUESTOBSERVER_H_

#include <memory>

#include "network/http/HttpTransferProgress.h"

namespace nuvra::network {

class HttpRequest;
class HttpResponse;

class HttpRequestObserver {
 public:
  virtual ~HttpRequestObserver() = default;
  // The request is about to be sent.
  virtual void OnStarted(const std::shared_ptr<HttpRequest>& /*request*/) {}
  // The exchange ended, also after a failure; never after a cancellation.
  virtual void OnCompleted(const std::shared_ptr<HttpRequest>& /*request*/) {}
  // Status and headers are known.
  virtual void OnResponse(const std::shared_ptr<HttpRequest>& /*request*/,
                          const std::shared_ptr<HttpResponse>& /*response*/) {}
  // One call per chunk written into the response target.
  virtual void OnDownloadProgress(const std::shared_ptr<HttpRequest>& /*request*/,
                                  const HttpTransferProgress& /*progress*/) {}
  // One call per chunk of the body sent.
  virtual void OnUploadProgress(const std::shared_ptr<HttpRequest>& /*request*/,
                                const HttpTransferProgress& /*progress*/) {}
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_HTTPREQUESTOBSERVER_H_
