// Runs small tasks on one thread, the owner thread: the thread that created
// the dispatcher. Other threads hand tasks over; the owner runs them inside
// the window procedure of a hidden message-only window it owns, woken by the
// registered message "com.brevant.nuvra.dispatcher". So the owner thread must
// pump its messages (GetMessageW/DispatchMessageW or win::PumpMessages).
#ifndef NIMBREL_NETWORK_THREAD_DISPATCHER_H_
#define NIMBREL_NETWORK_THREAD_DISPATCHER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "network/thread/Lockable.h"
#include "network/thread/MutexLockImpl.h"
#include "platform/user/user.h"

namespace nuvra::thread {

class Dispatcher : public Lockable<MutexLockImpl<std::mutex>> {
 public:
  class Task {
   public:
    virtual ~Task() = default;
    virtual void Run() = 0;
  };

  // Call on the future owner thread. A non-zero `posting` wakes the owner
  // with PostMessageW for an asynchronous hand-off, zero with
  // SendNotifyMessageW. Null when the wake-up window cannot be made.
  static std::shared_ptr<Dispatcher> Create(uint32_t posting);

  // Any thread. Detaches the window (destroyed on the owner thread, closed
  // through the owner's queue elsewhere); tasks still waiting are released
  // without being run.
  virtual ~Dispatcher();

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // On the owner thread the task runs before the call returns, whatever
  // `async` says, and its exception reaches the caller. From another thread
  // it waits in arrival order; async returns at once (one wake-up serves a
  // whole batch), otherwise the call blocks until the owner has run every
  // waiting task up to and including this one. False for a null task or a
  // stopped dispatcher: the caller keeps its task.
  bool Dispatch(const std::shared_ptr<Task>& task, bool async);

  // Any thread; final. Dispatch answers false from now on, waiting tasks are
  // discarded without being run, and every blocked synchronous sender is
  // released: at once on the owner thread, otherwise as soon as the owner
  // next retrieves messages (or ends).
  void Stop();

 private:
  struct WindowRecord;

  explicit Dispatcher(uint32_t posting);

  static intptr_t WindowProc(win::HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam);
  // Runs the tasks waiting now, in order, until the dispatcher is stopped.
  void RunWaitingTasks();
  // Gives the window back its first procedure and gets rid of it.
  void DetachWindow();

  std::vector<std::shared_ptr<Task>> waiting_;
  std::weak_ptr<Dispatcher> self_;
  std::atomic<bool> stopped_{false};
  const uint32_t posting_;
  const uint32_t owner_thread_id_;
  win::HWND window_ = nullptr;
  // Owned here and only lent to the window as its property, so it is freed
  // even when the window went away with its thread.
  std::unique_ptr<WindowRecord> record_;
};

}  // namespace nuvra::thread

#endif  // NIMBREL_NETWORK_THREAD_DISPATCHER_H_
