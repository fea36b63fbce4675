// Turns a request's transfer progress into the percent its wrapper's
// progress function is given. Only requests the manager holds as
// asynchronous find their wrapper, so a synchronous one reports nothing.
// Runs on the thread that performs the exchange.
#ifndef NIMBREL_NETWORK_CHTTPREQUESTOBSERVER_H_
#define NIMBREL_NETWORK_CHTTPREQUESTOBSERVER_H_

#include <memory>

#include "network/http/HttpRequestObserver.h"

class CHttpRequestObserver : public nuvra::network::HttpRequestObserver {
 public:
  void OnDownloadProgress(const std::shared_ptr<nuvra::network::HttpRequest>& request,
                          const nuvra::network::HttpTransferProgress& progress) override;
  void OnUploadProgress(const std::shared_ptr<nuvra::network::HttpRequest>& request,
                        const nuvra::network::HttpTransferProgress& progress) override;

  // transferred x 100 / total, truncated; 0 when the total is unknown (0).
  static void OnProgress(const std::shared_ptr<nuvra::network::HttpRequest>& request,
                         const nuvra::network::HttpTransferProgress& progress);
};

#endif  // NIMBREL_NETWORK_CHTTPREQUESTOBSERVER_H_
