/*
 * Synchronous sends go straight through on the calling thread, while asynchronous ones become
 * tasks recorded in requests_, queued at once or parked in pending_ until running payload drains.
 * A finished task comes back through OnRequestComplete, which removes its entry, reports it and
 * then starts parked tasks. Whoever takes an entry out of the map under mutex_ is the one that
 * reports it, so OnRequestComplete and Shutdown never both complete the same send.
 */
#include "network/CHttpRequestManager.h"

#include <string>
#include <utility>

#include "network/CHttpRequest.h"
#include "network/http/HttpResponse.h"
#include "network/http/ProxyResolver.h"
#include "network/http/TextConversion.h"
#include "network/http/Win32HttpRequestOptions.h"
#include "platform/system/system.h"
#include "runtime/settings/RegistrySettings.h"

using nuvra::network::AsyncHttpRequest;
using nuvra::network::HttpRequest;
using nuvra::network::HttpResult;

namespace {

constexpr uint32_t kAccepted = 200;

// The minimum body rate, when the user's settings name one; the options'
// defaults otherwise (1024 bytes per second over 60 s). 0 turns it off.
constexpr char16_t kHttpSection[] = u"PXGeneral";
constexpr char16_t kMinimumRateValue[] = u"iHttpMinimumBytesPerSecond";
constexpr char16_t kMinimumRateWindowValue[] = u"iHttpMinimumRateSeconds";

// Set on the queue's own workers, which Shutdown must not try to join.
thread_local bool t_on_worker = false;
void WorkerStarted() { t_on_worker = true; }
void WorkerEnded() { t_on_worker = false; }

// Fresh defaults replace whatever the request carried: the proxy named for
// its URL, never less than the floor for each wait, and the minimum rate of
// the settings.
void ApplyTransportOptions(HttpRequest& request) {
  std::shared_ptr<nuvra::network::Win32HttpRequestOptions> options = nuvra::network::Win32HttpRequestOptions::Create();
  std::u16string proxy, bypass;
  std::shared_ptr<nuvra::network::ProxyResolver> resolver = nuvra::network::ProxyResolver::Create();
  if (resolver && resolver->Resolve(request.GetUrl(), &proxy, &bypass)) {
    options->SetProxy(nuvra::network::WideToUtf8(proxy));
    options->SetProxyBypass(nuvra::network::WideToUtf8(bypass));
  }
  if (options->GetTimeout() < CHttpRequestManager::kTimeoutFloorSeconds)
    options->SetTimeout(CHttpRequestManager::kTimeoutFloorSeconds);
  // One variable serves both reads, but each setter runs only when its own read succeeded, so the
  // rate cannot slip in as the window.
  uint32_t value = 0;
  if (ReadRegistryDword(kHttpSection, kMinimumRateValue, value)) options->SetMinimumRate(value);
  if (ReadRegistryDword(kHttpSection, kMinimumRateWindowValue, value)) options->SetMinimumRateWindow(value);
  request.SetOptions(std::move(options));
}

struct ObserverSlot {
  std::mutex mutex;
  std::string header;
  CHttpRequestManager::ResponseHeaderObserver observer;
};

// Never destroyed: a sender on another thread may still finish an exchange
// while the process exits.
ObserverSlot& Observer() {
  static ObserverSlot* slot = new ObserverSlot;
  return *slot;
}

void TellObserver(HttpRequest& request, HttpResult result) {
  ObserverSlot& slot = Observer();
  std::string header;
  CHttpRequestManager::ResponseHeaderObserver observer;
  {
    // Copied out so that the observer runs unlocked and may itself call SetResponseHeaderObserver,
    // which takes this same mutex.
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (!slot.observer) return;
    header = slot.header;
    observer = slot.observer;
  }
  std::string value;
  if (std::shared_ptr<nuvra::network::HttpResponse> response = request.GetResponse())
    value = response->GetHeader(header);
  observer(result, value);
}

}  // namespace

CHttpRequestManager* CHttpRequestManager::GetInstance() {
  static CHttpRequestManager instance;
  return &instance;
}

void CHttpRequestManager::SetResponseHeaderObserver(std::string header, ResponseHeaderObserver observer) {
  ObserverSlot& slot = Observer();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.header = std::move(header);
  slot.observer = std::move(observer);
}

CHttpRequestManager::CHttpRequestManager() {
  try {
    // If this throws, queue_ stays null: asynchronous sends then answer 1000, while synchronous
    // ones do not need the queue.
    queue_ = nuvra::thread::Queue::Create(&WorkerStarted, &WorkerEnded);
  } catch (...) {
    win::OutputDebugStringA("CHttpRequestManager::CHttpRequestManager: exception");
  }
}

CHttpRequestManager::~CHttpRequestManager() {
  std::shared_ptr<nuvra::thread::Queue> queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_down_ = true;
    queue = std::move(queue_);
  }
  if (queue && !t_on_worker) queue->Shutdown();
}

uint32_t CHttpRequestManager::SendRequest(CHttpRequest* wrapper, std::shared_ptr<HttpRequest> request,
                                          uint16_t async) {
  if (wrapper == nullptr || !request) return nuvra::network::kHttpResultFailed;
  try {
    if (async == 0) {
      ApplyTransportOptions(*request);
      const HttpResult result = request->Send();
      TellObserver(*request, result);
      return result;
    }

    {
      // Checked before the options change under a request that is running.
      std::lock_guard<std::mutex> lock(mutex_);
      if (shut_down_ || !queue_ || requests_.count(request) != 0) return nuvra::network::kHttpResultFailed;
    }
    ApplyTransportOptions(*request);
    std::shared_ptr<AsyncHttpRequest> task = AsyncHttpRequest::Create(
        request,
        [this](const std::shared_ptr<AsyncHttpRequest>& finished, HttpResult result,
               const std::shared_ptr<HttpRequest>& sent) { OnRequestComplete(finished, result, sent); },
        1);
    if (!task) return nuvra::network::kHttpResultFailed;

    // Read once and stored in the entry, so the amount subtracted later equals the amount added
    // even if the wrapper's payload has changed by then.
    const uint64_t size = wrapper->GetPayloadSize();
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock was released while the options and task were made, so a shutdown or a second send
    // of the same request may have slipped in; emplace catches the latter.
    if (shut_down_ || !queue_) return nuvra::network::kHttpResultFailed;
    auto [it, inserted] = requests_.emplace(request, Entry{wrapper, task, size, false});
    if (!inserted) return nuvra::network::kHttpResultFailed;
    // The new size is not part of the test: with 20 MiB in flight a 10 MiB send still starts and
    // brings the sum to 30 MiB, and later sends are parked until enough drains.
    if (bytes_in_flight_ <= kInFlightBudget) {
      bytes_in_flight_ += size;
      it->second.started = true;
      // Queued under mutex_, so the completion of a task that finishes at once cannot look for the
      // entry before it is set. A refusal is rolled back, since an answer of 1000 promises no
      // completion.
      if (!queue_->Enqueue(task)) {
        bytes_in_flight_ -= size;
        requests_.erase(it);
        return nuvra::network::kHttpResultFailed;
      }
    } else {
      pending_.push_back(PendingHttpRequest{task, size});
    }
    return kAccepted;
  } catch (...) {
    win::OutputDebugStringA("CHttpRequestManager::SendRequest: exception");
    return nuvra::network::kHttpResultFailed;
  }
}

void CHttpRequestManager::OnRequestComplete(const std::shared_ptr<AsyncHttpRequest>& task, HttpResult result,
                                            const std::shared_ptr<HttpRequest>& request) {
  Entry entry;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = requests_.find(request);
    // The task is compared too, so a late dispatch of an earlier task cannot remove the entry of a
    // newer send of the same request.
    if (it != requests_.end() && (!task || it->second.task == task)) {
      // Out of the map before the callback, so the callback may send again.
      entry = std::move(it->second);
      requests_.erase(it);
      found = true;
      if (entry.started) bytes_in_flight_ -= entry.payload_size;
    }
  }
  if (found) Complete(entry, result);

  std::deque<Entry> refused;
  {
    // Locked afresh because the completion, which ran unlocked, may have sent or shut down
    // meanwhile. Refused entries are collected so that their completions run unlocked too.
    std::lock_guard<std::mutex> lock(mutex_);
    StartPendingLocked(&refused);
  }
  for (const Entry& e : refused) Complete(e, nuvra::network::kHttpResultFailed);
}

void CHttpRequestManager::StartPendingLocked(std::deque<Entry>* refused) {
  if (pending_.empty() || shut_down_ || !queue_) return;
  // Only the first one is weighed against the sum: a large upload waits
  // while earlier ones are queued and its size would cross the budget.
  if (!queue_->IsEmpty() && bytes_in_flight_ != 0 && bytes_in_flight_ + pending_.front().payload_size >= kInFlightBudget)
    return;
  // Later ones need only a sum still under the budget: from 5 MiB, a 10 MiB upload makes 15, a 12
  // MiB one then starts and makes 27, and the loop stops.
  do {
    PendingHttpRequest next = std::move(pending_.front());
    pending_.pop_front();
    auto it = requests_.find(next.task->GetRequest());
    if (it == requests_.end() || it->second.task != next.task) continue;
    bytes_in_flight_ += next.payload_size;
    it->second.started = true;
    if (!queue_->Enqueue(next.task)) {
      bytes_in_flight_ -= next.payload_size;
      it->second.started = false;
      refused->push_back(std::move(it->second));
      requests_.erase(it);
    }
  } while (!pending_.empty() && bytes_in_flight_ < kInFlightBudget);
}

void CHttpRequestManager::Complete(const Entry& entry, HttpResult result) {
  try {
    TellObserver(*entry.task->GetRequest(), result);
    // The wrapper is a plain pointer, so the caller must keep it alive until its completion is
    // called; nothing here touches it afterwards.
    CHttpRequest* wrapper = entry.wrapper;
    if (CHttpRequest::CompletionFunction completion = wrapper->GetCompletion())
      completion(result, wrapper, wrapper->GetContext1(), wrapper->GetContext2());
  } catch (...) {
    // The pending requests behind this one must still be started.
    win::OutputDebugStringA("CHttpRequestManager::OnRequestComplete: exception");
  }
}

CHttpRequest* CHttpRequestManager::FindRequest(const std::shared_ptr<HttpRequest>& request) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = requests_.find(request);
  return it == requests_.end() ? nullptr : it->second.wrapper;
}

void CHttpRequestManager::Shutdown() {
  if (t_on_worker) return;
  std::shared_ptr<nuvra::thread::Queue> queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    // Copied so that the queue's Shutdown runs without mutex_: a worker reporting progress takes
    // it in FindRequest, and joining that worker while holding it would deadlock.
    queue = queue_;
  }
  // Cancels what runs and joins every worker, so each task's result is final
  // and no dispatch is left to come.
  if (queue) queue->Shutdown();

  RequestMap requests;
  std::deque<PendingHttpRequest> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With both containers emptied, a dispatch that still arrives finds no entry and reports
    // nothing. Parked tasks are reported through their entries in requests.
    requests.swap(requests_);
    pending.swap(pending_);
    for (const auto& [request, entry] : requests)
      if (entry.started) bytes_in_flight_ -= entry.payload_size;
  }
  // Completions follow the map's ownership order, not the order of sending. An exchange that ended
  // with 200 but was not yet dispatched reports 200; a parked one has not run and reports 1001.
  for (const auto& [request, entry] : requests) {
    const HttpResult result = entry.task->HasRun() ? entry.task->GetResult() : nuvra::network::kHttpResultCancelled;
    Complete(entry, result);
  }
}
