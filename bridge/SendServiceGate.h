// What a send service shares with its requests in flight, and outlives it:
// the completion handler and the progress relay reach the service only
// through an open gate. The service's destructor closes it, after which no
// host callback is made and no follow-up request is started, on any thread.
//
// The completion thread holds the gate (re-entrantly, so that a host that
// deletes the bridge inside one of its callbacks does not deadlock) for the
// whole of a completion; Close waits for a completion running on another
// thread to end. A closed gate also ends a Sleep at once.
#ifndef NIMBREL_BRIDGE_SENDSERVICEGATE_H_
#define NIMBREL_BRIDGE_SENDSERVICEGATE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class SendServiceGate {
 public:
  SendServiceGate() = default;
  SendServiceGate(const SendServiceGate&) = delete;
  SendServiceGate& operator=(const SendServiceGate&) = delete;

  // Held by a completion while it runs.
  std::recursive_mutex& mutex() { return mutex_; }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  // Final; wakes a Sleep, then waits until no other thread holds the gate.
  void Close();

  // Waits `span`; false when the gate closed first (or was closed).
  bool Sleep(std::chrono::milliseconds span);

 private:
  std::recursive_mutex mutex_;
  std::atomic<bool> closed_{false};
  std::mutex sleep_mutex_;
  std::condition_variable wake_;
};

#endif  // NIMBREL_BRIDGE_SENDSERVICEGATE_H_
