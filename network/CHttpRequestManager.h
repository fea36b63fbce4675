// The process-wide sender of every REST call. It gives each request fresh
// default transport options with the proxy the user's settings name for its
// URL, a time-out of at least 300 s and the minimum body rate of the
// product's settings ("PXGeneral": "iHttpMinimumBytesPerSecond" and
// "iHttpMinimumRateSeconds"), sends synchronous requests on the calling
// thread, and runs asynchronous ones as tasks on its queue of 8 workers,
// holding them back while more than 25 MiB of payload are in flight. After
// every response it tells the response-header observer (the data manager's
// migration handler, once a data manager is made) the result and the value
// of the header it watches, before the caller's completion runs.
//
// The queue and its dispatcher are made on the first thread that reaches
// GetInstance: that owner thread must pump its messages, and it receives
// every asynchronous completion, one at a time, with no lock held.
//
// Asynchronous contract: SendRequest answers 200 when it took the request,
// and then exactly one completion follows; it answers 1000 when it did not
// (a missing wrapper or request, a request already in flight, a queue that
// refuses the task, or after Shutdown), and then none follows. A request the
// queue refuses when it is started later from the pending list completes
// with 1000. Each request releases exactly the payload size counted for it.
#ifndef NIMBREL_NETWORK_CHTTPREQUESTMANAGER_H_
#define NIMBREL_NETWORK_CHTTPREQUESTMANAGER_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "network/http/AsyncHttpRequest.h"
#include "network/http/HttpRequest.h"
#include "network/http/HttpResult.h"
#include "network/thread/Queue.h"

class CHttpRequest;

class CHttpRequestManager {
 public:
  static constexpr uint64_t kInFlightBudget = 26214400;  // 25 MiB
  static constexpr double kTimeoutFloorSeconds = 300.0;

  // Made on the first call, on the calling thread (see above); lives to
  // process exit. Never null once made.
  static CHttpRequestManager* GetInstance();

  CHttpRequestManager(const CHttpRequestManager&) = delete;
  CHttpRequestManager& operator=(const CHttpRequestManager&) = delete;

  // async 0: the exchange on the calling thread; its HttpResult. Otherwise
  // 200 or 1000 as the contract above says. Any thread.
  uint32_t SendRequest(CHttpRequest* wrapper, std::shared_ptr<nuvra::network::HttpRequest> request, uint16_t async);

  // The completion bound into every asynchronous task; owner thread.
  void OnRequestComplete(const std::shared_ptr<nuvra::network::AsyncHttpRequest>& task,
                         nuvra::network::HttpResult result,
                         const std::shared_ptr<nuvra::network::HttpRequest>& request);

  // The wrapper of an asynchronous request still in flight, or null. Any thread.
  CHttpRequest* FindRequest(const std::shared_ptr<nuvra::network::HttpRequest>& request) const;

  // Told after every exchange, synchronous or not and whatever its outcome,
  // of its HttpResult and the response's value of the header named here
  // (empty when absent or when no response came), on the thread that ends
  // the exchange and with no lock held, before the caller's completion.
  // One observer: a new one replaces it, an empty function removes it. It
  // lives apart from the instance, so installing it neither makes the
  // manager nor picks its owner thread. Any thread.
  using ResponseHeaderObserver = std::function<void(uint32_t result, const std::string& value)>;
  static void SetResponseHeaderObserver(std::string header, ResponseHeaderObserver observer);

  // Final. Refuses further asynchronous sends (1000, no completion), shuts
  // the queue down (cancelling running exchanges and joining the workers),
  // then completes every request it still holds, on the calling thread and
  // before it returns: with the result of an exchange that had ended, 1001
  // for the rest. Called on the owner thread (as the send service does), no
  // completion comes after it returns; called on another thread, a
  // completion the owner thread had already begun may still be finishing.
  // Synchronous sends keep working. Called on one of the queue's own workers
  // it does nothing, since a worker cannot wait for itself.
  void Shutdown();

 private:
  friend class CHttpRequestManagerTestPeer;

  struct Entry {
    CHttpRequest* wrapper = nullptr;
    std::shared_ptr<nuvra::network::AsyncHttpRequest> task;
    uint64_t payload_size = 0;  // as it was at the send
    bool started = false;       // handed to the queue; its size is counted
  };
  struct PendingHttpRequest {
    std::shared_ptr<nuvra::network::AsyncHttpRequest> task;
    uint64_t payload_size;
  };
  using RequestMap = std::map<std::shared_ptr<nuvra::network::HttpRequest>, Entry,
                              std::owner_less<std::shared_ptr<nuvra::network::HttpRequest>>>;

  CHttpRequestManager();
  // Shuts the queue down first, so no worker reaches a dying manager; calls
  // no completion (the callers are gone at process exit).
  ~CHttpRequestManager();

  // With the mutex held. Starts pending requests as far as the budget lets;
  // the ones the queue refuses leave the map and go to `refused`.
  void StartPendingLocked(std::deque<Entry>* refused);
  // The response-header observer, then the wrapper's completion; no lock
  // held.
  static void Complete(const Entry& entry, nuvra::network::HttpResult result);

  // Taken before the queue's and a task's own locks (Enqueue and IsEmpty run
  // under it); never held across an exchange, the queue's Shutdown, the
  // observer or a completion. The observer slot has a lock of its own, held
  // only to copy the observer in or out.
  mutable std::mutex mutex_;
  // State below is protected by mutex_.
  std::shared_ptr<nuvra::thread::Queue> queue_;  // null when it could not be made
  RequestMap requests_;                          // every asynchronous request held
  std::deque<PendingHttpRequest> pending_;       // held back by the budget, in order
  uint64_t bytes_in_flight_ = 0;                 // payload of the started ones
  bool shut_down_ = false;
};

#endif  // NIMBREL_NETWORK_CHTTPREQUESTMANAGER_H_
