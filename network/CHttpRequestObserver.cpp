/*
 * Upload and download reports share one path, which looks the request up in the manager each time
 * and calls the wrapper's progress function directly, so a slow function holds up the exchange.
 */
#include "network/CHttpRequestObserver.h"

#include "network/CHttpRequest.h"
#include "network/CHttpRequestManager.h"

void CHttpRequestObserver::OnDownloadProgress(const std::shared_ptr<nuvra::network::HttpRequest>& request,
                                              const nuvra::network::HttpTransferProgress& progress) {
  OnProgress(request, progress);
}

void CHttpRequestObserver::OnUploadProgress(const std::shared_ptr<nuvra::network::HttpRequest>& request,
                                            const nuvra::network::HttpTransferProgress& progress) {
  OnProgress(request, progress);
}

void CHttpRequestObserver::OnProgress(const std::shared_ptr<nuvra::network::HttpRequest>& request,
                                      const nuvra::network::HttpTransferProgress& progress) {
  if (!request) return;
  CHttpRequestManager* manager = CHttpRequestManager::GetInstance();
  if (manager == nullptr) return;
  CHttpRequest* wrapper = manager->FindRequest(request);
  if (wrapper == nullptr) return;
  // Multiplying before dividing keeps the integer result useful: 1 of 3 bytes gives 100 / 3 = 33,
  // where dividing first would give 0 until the transfer is complete.
  const uint64_t percent = progress.total == 0 ? 0 : progress.transferred * 100 / progress.total;
  if (CHttpRequest::ProgressFunction progress_function = wrapper->GetProgress())
    progress_function(static_cast<uint32_t>(percent), wrapper, wrapper->GetProgressContext());
}
