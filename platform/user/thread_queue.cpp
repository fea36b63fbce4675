/*
 * Holds the messages, sends, quit flag and timers of one thread, and puts that thread to sleep on
 * an eventfd until one of them may need it. Other threads append under the queue's mutex and then
 * write to the eventfd; the owner takes entries out and sleeps in Wait when it finds nothing. A
 * send travels further: the owner pops it, and Reply stores the result under the sender's mutex
 * and wakes the sender's queue. Timers do not signal the eventfd, so the owner bounds its sleep
 * with TimerWaitMs.
 */
#include "platform/user/thread_queue.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/user/window_table.h"

namespace win::internal {
namespace {

// The filter -1 lets through only thread messages, null puts no limit on the window, and any other
// handle must match exactly. The range is inclusive, and 0 to 0 means no range: with min and max
// both 0x113 only message 0x113 passes.
bool Matches(const MSG& msg, HWND filter, uint32_t min, uint32_t max) {
  if (filter == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) {
    if (msg.hwnd != nullptr) return false;
  } else if (filter != nullptr && msg.hwnd != filter) {
    return false;
  }
  return (min == 0 && max == 0) || (msg.message >= min && msg.message <= max);
}

}  // namespace

std::shared_ptr<ThreadQueue> ThreadQueue::Make() {
  if (uint32_t fault = InjectedFault("CreateMessageQueue")) {
    SetLastError(fault);
    return nullptr;
  }
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return std::shared_ptr<ThreadQueue>(new ThreadQueue(GetCurrentThreadId(), fd));
}

ThreadQueue::ThreadQueue(uint32_t thread_id, int wake_fd) : thread_id_(thread_id), wake_fd_(wake_fd) {}

ThreadQueue::~ThreadQueue() { close(wake_fd_); }

void ThreadQueue::Wake() {
  uint64_t one = 1;
  // Only fails when the counter is about to overflow, and then it is readable anyway.
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;
}

bool ThreadQueue::Post(const Window* window, const MSG& msg) {
  {
    // The dead flag is tested under the mutex that ForgetWindow holds while it sets the flag and
    // purges, so no message can slip in behind the purge.
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || (window != nullptr && window->dead.load())) return false;
    posted_.push_back(msg);
  }
  Wake();
  return true;
}

bool ThreadQueue::PushSent(const Window& window, std::shared_ptr<SentMessage> message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || window.dead.load()) return false;
    sent_.push_back(std::move(message));
  }
  Wake();
  return true;
}

void ThreadQueue::Reply(SentMessage& message, intptr_t result) {
  ThreadQueue* sender = message.sender.get();
  if (sender == nullptr) return;
  {
    // The sender's mutex, not this queue's: IsReplied reads both fields under it, so a true flag
    // comes with its result.
    std::lock_guard<std::mutex> lock(sender->mutex_);
    if (message.replied) return;
    message.replied = true;
    message.result = result;
  }
  sender->Wake();
}

void ThreadQueue::PostQuit(int32_t exit_code) {
  std::lock_guard<std::mutex> lock(mutex_);
  quit_ = true;
  quit_code_ = exit_code;
}

bool ThreadQueue::IsReplied(const SentMessage& message, intptr_t* result) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!message.replied) return false;
  *result = message.result;
  return true;
}

std::shared_ptr<SentMessage> ThreadQueue::PopSent() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sent_.empty()) return nullptr;
  std::shared_ptr<SentMessage> m = std::move(sent_.front());
  sent_.pop_front();
  return m;
}

ThreadQueue::Take ThreadQueue::TakePosted(MSG* out, HWND filter, uint32_t min, uint32_t max, bool remove) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = posted_.begin(); it != posted_.end(); ++it) {
    if (!Matches(*it, filter, min, max)) continue;
    *out = *it;
    if (remove) posted_.erase(it);
    return Take::kMessage;
  }
  // Quit is a flag rather than a queue entry, so it shows up only when no posted message matches,
  // whatever the filter, and peeking without remove leaves it set.
  if (!quit_) return Take::kNothing;
  *out = MSG{nullptr, WM_QUIT, static_cast<uintptr_t>(quit_code_), 0,
             static_cast<uint32_t>(GetTickCount64()), POINT{0, 0}};
  if (remove) quit_ = false;
  return Take::kQuit;
}

void ThreadQueue::Wait(int timeout_ms) {
  pollfd p{wake_fd_, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc > 0) {
    uint64_t count;
    ssize_t n = read(wake_fd_, &count, sizeof count);  // resets the counter
    (void)n;
  }
}

void ThreadQueue::SetTimer(HWND window, uintptr_t id, uint32_t elapse_ms) {
  const std::chrono::milliseconds period(elapse_ms);
  const auto due = std::chrono::steady_clock::now() + period;
  for (Timer& t : timers_) {
    if (t.window == window && t.id == id) {
      t.period = period;
      t.due = due;
      return;
    }
  }
  timers_.push_back(Timer{window, id, period, due});
}

bool ThreadQueue::KillTimer(HWND window, uintptr_t id) {
  auto it = std::find_if(timers_.begin(), timers_.end(),
                         [&](const Timer& t) { return t.window == window && t.id == id; });
  if (it == timers_.end()) return false;
  timers_.erase(it);
  return true;
}

bool ThreadQueue::TakeTimer(MSG* out, HWND filter, uint32_t min, uint32_t max, bool remove) {
  const auto now = std::chrono::steady_clock::now();
  for (Timer& t : timers_) {
    MSG msg{t.window, WM_TIMER, t.id, 0, static_cast<uint32_t>(GetTickCount64()), POINT{0, 0}};
    if (t.due > now || !Matches(msg, filter, min, max)) continue;
    *out = msg;
    // Counted from now, not from the old due time, so missed periods merge: a 10 ms timer due at
    // 10 and taken at 45 gives one message and is next due at 55.
    if (remove) t.due = now + t.period;
    return true;
  }
  return false;
}

int ThreadQueue::TimerWaitMs(HWND filter, uint32_t min, uint32_t max) const {
  const auto now = std::chrono::steady_clock::now();
  int64_t best = -1;
  for (const Timer& t : timers_) {
    MSG msg{t.window, WM_TIMER, t.id, 0, 0, POINT{0, 0}};
    if (!Matches(msg, filter, min, max)) continue;
    // Rounding 0.4 ms down to 0 would make the caller spin without sleeping until the timer is
    // due.
    int64_t ms = t.due <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(t.due - now).count();
    if (best < 0 || ms < best) best = ms;
  }
  return static_cast<int>(std::min<int64_t>(best, std::numeric_limits<int>::max()));
}

// Runs on the owner's thread, which is why timers_ may be changed before the lock. The sends are
// handed back rather than answered here, since Reply locks the sender's mutex and this one is
// still held.
std::vector<std::shared_ptr<SentMessage>> ThreadQueue::ForgetWindow(Window& window) {
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                               [&](const Timer& t) { return t.window == window.handle; }),
                timers_.end());
  std::vector<std::shared_ptr<SentMessage>> answer;
  std::lock_guard<std::mutex> lock(mutex_);
  window.dead.store(true);
  for (auto it = posted_.begin(); it != posted_.end();) {
    it = it->hwnd == window.handle ? posted_.erase(it) : it + 1;
  }
  for (auto it = sent_.begin(); it != sent_.end();) {
    if ((*it)->hwnd == window.handle) {
      answer.push_back(std::move(*it));
      it = sent_.erase(it);
    } else {
      ++it;
    }
  }
  return answer;
}

std::vector<std::shared_ptr<SentMessage>> ThreadQueue::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  // From here on Post and PushSent refuse under the same mutex, so a send is either in the
  // returned list or rejected, and none is left behind unanswered.
  closed_ = true;
  posted_.clear();
  quit_ = false;
  std::vector<std::shared_ptr<SentMessage>> answer(std::make_move_iterator(sent_.begin()),
                                                   std::make_move_iterator(sent_.end()));
  sent_.clear();
  return answer;
}

}  // namespace win::internal
