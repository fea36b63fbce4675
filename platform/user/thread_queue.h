// One thread's message queue: posted messages, messages sent from other
// threads, the quit flag, and an eventfd that wakes the owner. Internal to
// the user module.
#ifndef NIMBREL_PLATFORM_USER_THREAD_QUEUE_H_
#define NIMBREL_PLATFORM_USER_THREAD_QUEUE_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/user/user.h"

namespace win::internal {

struct Window;
class ThreadQueue;

// The error the testing hook of user.h asks for `call`, or 0.
uint32_t InjectedFault(std::string_view call);

// A message sent to a window of another thread.
struct SentMessage {
  HWND hwnd;
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
  // Null for SendNotifyMessageW: nobody waits.
  std::shared_ptr<ThreadQueue> sender;
  // Guarded by the sender's mutex.
  bool replied = false;
  intptr_t result = 0;
};

class ThreadQueue {
 public:
  // A queue for the calling thread; null with the last error set when the
  // wake-up channel cannot be made.
  static std::shared_ptr<ThreadQueue> Make();
  ~ThreadQueue();

  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  uint32_t thread_id() const { return thread_id_; }

  // Any thread. False when `window` (null for a thread message) is dead or
  // the queue's thread has ended.
  bool Post(const Window* window, const MSG& msg);
  bool PushSent(const Window& window, std::shared_ptr<SentMessage> message);
  // Releases the sender waiting for `message`, the first time only.
  static void Reply(SentMessage& message, intptr_t result);

  // The queue's own thread.
  void PostQuit(int32_t exit_code);
  // True, with the result, once `message` (sent by this thread) is answered.
  bool IsReplied(const SentMessage& message, intptr_t* result) const;
  std::shared_ptr<SentMessage> PopSent();
  enum class Take { kMessage, kQuit, kNothing };
  Take TakePosted(MSG* out, HWND filter, uint32_t min, uint32_t max, bool remove);
  // Returns when something may have arrived or after `timeout_ms` (-1: no
  // time-out). Callers check their condition before and after.
  void Wait(int timeout_ms);

  // Timers of the thread's windows (SetTimer): the queue's own thread only.
  void SetTimer(HWND window, uintptr_t id, uint32_t elapse_ms);
  bool KillTimer(HWND window, uintptr_t id);
  // WM_TIMER of the first due timer that matches; `remove` starts its next
  // period.
  bool TakeTimer(MSG* out, HWND filter, uint32_t min, uint32_t max, bool remove);
  // Milliseconds until the next matching timer is due (rounded up; 0 when
  // one is due), -1 when none matches.
  int TimerWaitMs(HWND filter, uint32_t min, uint32_t max) const;

  // Marks the window dead and drops what is queued for it, its timers
  // included; returns the sends whose senders are to be answered.
  std::vector<std::shared_ptr<SentMessage>> ForgetWindow(Window& window);
  // The thread ends: nothing is accepted any more. Returns the sends whose
  // senders are to be answered.
  std::vector<std::shared_ptr<SentMessage>> Close();

 private:
  ThreadQueue(uint32_t thread_id, int wake_fd);
  void Wake();

  const uint32_t thread_id_;
  const int wake_fd_;
  mutable std::mutex mutex_;
  std::deque<MSG> posted_;
  std::deque<std::shared_ptr<SentMessage>> sent_;
  struct Timer {
    HWND window;
    uintptr_t id;
    std::chrono::milliseconds period;
    std::chrono::steady_clock::time_point due;
  };
  // The queue's own thread only.
  std::vector<Timer> timers_;
  bool quit_ = false;
  int32_t quit_code_ = 0;
  bool closed_ = false;
};

}  // namespace win::internal

#endif  // NIMBREL_PLATFORM_USER_THREAD_QUEUE_H_
