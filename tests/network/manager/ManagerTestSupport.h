// Pieces the request-manager tests share: a loopback TLS server whose answers
// can be held back per path, a journal of completions and progress, and a
// peer that reads the manager's books.
#ifndef NIMBREL_TESTS_NETWORK_MANAGER_MANAGERTESTSUPPORT_H_
#define NIMBREL_TESTS_NETWORK_MANAGER_MANAGERTESTSUPPORT_H_

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network/CHttpRequest.h"
#include "network/CHttpRequestManager.h"
#include "platform/user/user.h"
#include "tests/support/RawTlsServer.h"
#include "tests/support/TestPki.h"

// Lets request-manager tests hold answers back, record callbacks and look into the manager's
// state. A test typically gets a wrapper from Journal::Make with a GatedServer URL, waits with
// Eventually or PumpUntil, opens the gate and then reads what the journal noted. The peer's
// functions lock the singleton manager's own mutex, so they must not be called by code that
// already holds it. The server and the journal each guard their records with a mutex of their own,
// as callbacks and connections can run on other threads than the test.
class CHttpRequestManagerTestPeer {
 public:
  // A snapshot that may be out of date once the lock is released, so a test waiting for a value
  // has to poll.
  static uint64_t BytesInFlight() {
    CHttpRequestManager* m = CHttpRequestManager::GetInstance();
    std::lock_guard<std::mutex> lock(m->mutex_);
    return m->bytes_in_flight_;
  }
  static size_t Pending() {
    CHttpRequestManager* m = CHttpRequestManager::GetInstance();
    std::lock_guard<std::mutex> lock(m->mutex_);
    return m->pending_.size();
  }
  static size_t Held() {
    CHttpRequestManager* m = CHttpRequestManager::GetInstance();
    std::lock_guard<std::mutex> lock(m->mutex_);
    return m->requests_.size();
  }
  // The returned copy shares ownership, so the queue stays alive for the test even if the manager
  // lets go of it.
  static std::shared_ptr<nuvra::thread::Queue> Queue() {
    CHttpRequestManager* m = CHttpRequestManager::GetInstance();
    std::lock_guard<std::mutex> lock(m->mutex_);
    return m->queue_;
  }
  // The lookup goes by the inner request, not by the wrapper's address. Null means either that the
  // manager does not hold the request or that its entry has no task.
  static std::shared_ptr<nuvra::network::AsyncHttpRequest> TaskOf(const CHttpRequest& r) {
    CHttpRequestManager* m = CHttpRequestManager::GetInstance();
    std::lock_guard<std::mutex> lock(m->mutex_);
    auto it = m->requests_.find(r.GetRequest());
    return it == m->requests_.end() ? nullptr : it->second.task;
  }
};

namespace nimbrel::test {

using Clock = std::chrono::steady_clock;

// The condition is tested before the clock, so one that already holds succeeds even with a
// time-out of 0. This thread only sleeps between tries; work that needs its message loop calls for
// PumpUntil.
inline bool Eventually(const std::function<bool()>& done, int ms = 10000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Pumps the calling (owner) thread's messages until `done` or the time-out.
inline bool PumpUntil(const std::function<bool()>& done, int ms = 10000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    // Messages are handled on this thread, so callbacks may run inside this call; the caller must
    // not hold a lock they need.
    win::PumpMessages(2);
  }
  return true;
}

// "s=NNN" in the path picks the status (200 otherwise); "m=1" adds the
// migration header "completed;moved"; "close=1" ends the body by closing.
inline std::string DefaultAnswer(const std::string& path) {
  int status = 200;
  // The first "s=" anywhere in the path counts, and atoi stops at the next non-digit:
  // "/a?s=404&m=1" gives status 404 together with the migration header.
  if (size_t at = path.find("s="); at != std::string::npos) status = std::atoi(path.c_str() + at + 2);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (path.find("m=1") != std::string::npos) head += "x-zrl-migration-info: completed;moved\r\n";
  if (path.find("close=1") != std::string::npos) return head + "Connection: close\r\n\r\nok";
  return head + "Content-Length: 2\r\n\r\nok";
}

// Every connection: read the head, take the body, note the path as arrived;
// a path starting "/gate/" then waits until the test opens it, "/stall"
// takes nothing more and never answers. The destructor opens everything.
class GatedServer {
 public:
  explicit GatedServer(std::function<std::string(const std::string&)> answer = DefaultAnswer)
      : answer_(std::move(answer)), server_({[this](RawConnection& c) { Serve(c); }}, TlsOptions()) {}
  // The gates open first, or a connection waiting at one would sit out the rest of its 15 seconds.
  // Stopping here, in the destructor body, means the mutex and the sets still exist while
  // connections finish.
  ~GatedServer() {
    OpenAll();
    server_.Stop();
  }

  std::string Url(const std::string& path) const { return server_.Url(path); }
  // The path stays in the set, so a gate can be opened before its request arrives, and later
  // requests for it pass too. It must equal the path in the request line exactly, query included.
  void Open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    open_.insert(path);
    cv_.notify_all();
  }
  void OpenAll() {
    std::lock_guard<std::mutex> lock(mu_);
    all_open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Arrivals() const {
    std::lock_guard<std::mutex> lock(mu_);
    return arrivals_;
  }
  // Takes no lock itself because Arrivals does, and std::mutex cannot be locked twice by one
  // thread.
  bool Arrived(const std::string& path) const {
    std::vector<std::string> a = Arrivals();
    return std::find(a.begin(), a.end(), path) != a.end();
  }

 private:
  // "GET /a?s=1 HTTP/1.1" gives "/a?s=1". Without a second space, the rest of the head is
  // returned.
  static std::string PathOf(const std::string& head) {
    size_t start = head.find(' ');
    if (start == std::string::npos) return "";
    size_t end = head.find(' ', start + 1);
    return head.substr(start + 1, end - start - 1);
  }
  // The search starts at the first line break, so the request line is never taken for a header. 15
  // is the length of "content-length:", and strtoull skips the space after it. A head without this
  // header counts as having no body.
  static uint64_t ContentLength(const std::string& head) {
    for (size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string::npos;) {
      pos += 2;
      if (strncasecmp(head.c_str() + pos, "content-length:", 15) == 0)
        return std::strtoull(head.c_str() + pos + 15, nullptr, 10);
    }
    return 0;
  }
  void Serve(RawConnection& c) {
    const std::string head = c.ReadHead();
    if (head.empty()) return;
    const std::string path = PathOf(head);
    if (path.rfind("/stall", 0) == 0) {
      // Noted at once, as the body of a stalled request is never read.
      Note(path);
      c.Stall(10000);
      return;
    }
    c.Discard(ContentLength(head));
    // Noted only after the body has been taken, so Arrived also means that the upload came
    // through.
    Note(path);
    if (path.rfind("/gate/", 0) == 0) {
      std::unique_lock<std::mutex> lock(mu_);
      // Waiting releases the mutex, so Open and other connections can go on. After 15 seconds the
      // answer is sent even if the gate was never opened.
      cv_.wait_for(lock, std::chrono::seconds(15), [&] { return all_open_ || open_.count(path) != 0; });
    }
    // Runs without the lock, so the answer function may call Arrivals, but it has to cope with
    // calls from several connections at once.
    c.Send(answer_(path));
    c.Close();
  }
  void Note(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    arrivals_.push_back(path);
  }

  std::function<std::string(const std::string&)> answer_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> open_;
  bool all_open_ = false;
  std::vector<std::string> arrivals_;
  // Declared last so that everything Serve uses is built before the first connection can come in.
  RawTlsServer server_;
};

// Completions and progress reports of the wrappers that name it as their
// first context word.
class Journal {
 public:
  struct Done {
    uint32_t result;
    std::thread::id thread;
  };
  struct Progress {
    uint32_t percent;
    std::thread::id thread;
  };

  static void OnComplete(uint32_t result, CHttpRequest* request, void* journal, void* hook) {
    auto* self = static_cast<Journal*>(journal);
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      // Entries are appended, not replaced, so a request that completes twice shows a Count of 2.
      self->done_[request].push_back({result, std::this_thread::get_id()});
    }
    // Called after the lock is released, so the hook may use this journal, and the completion is
    // already on record by then.
    if (hook != nullptr) (*static_cast<std::function<void(uint32_t)>*>(hook))(result);
  }
  static void OnProgress(uint32_t percent, CHttpRequest* request, void* journal) {
    auto* self = static_cast<Journal*>(journal);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->progress_[request].push_back({percent, std::this_thread::get_id()});
  }

  // A wrapper reporting here, owned by the journal (which knows wrappers by
  // address); `hook` (if any) also runs in its completion.
  CHttpRequest* Make(const std::string& url, uint64_t payload = 0, std::function<void(uint32_t)>* hook = nullptr) {
    auto r = std::make_unique<CHttpRequest>();
    r->SetURL(url);
    r->SetPayloadSize(payload);
    // Only the addresses of the journal and the hook are passed on, so both must outlive the last
    // completion.
    r->SetCompletionCallback(&Journal::OnComplete, this, hook);
    std::lock_guard<std::mutex> lock(mu_);
    // Wrappers are kept as long as the journal, so no address is used again and each map key
    // stands for one wrapper.
    owned_.push_back(std::move(r));
    return owned_.back().get();
  }
  std::vector<Done> DoneOf(const CHttpRequest* r) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = done_.find(r);
    return it == done_.end() ? std::vector<Done>() : it->second;
  }
  size_t Count(const CHttpRequest* r) const { return DoneOf(r).size(); }
  size_t Total() const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& [r, list] : done_) n += list.size();
    return n;
  }
  std::vector<Progress> ProgressOf(const CHttpRequest* r) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = progress_.find(r);
    return it == progress_.end() ? std::vector<Progress>() : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<const CHttpRequest*, std::vector<Done>> done_;
  std::map<const CHttpRequest*, std::vector<Progress>> progress_;
  // Declared last and so destroyed first: a callback made while the wrappers go away would still
  // find the mutex and the maps.
  std::vector<std::unique_ptr<CHttpRequest>> owned_;
};

}  // namespace nimbrel::test

#endif  // NIMBREL_TESTS_NETWORK_MANAGER_MANAGERTESTSUPPORT_H_
