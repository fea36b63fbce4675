// A pool of worker threads running tasks by priority, created on the thread
// that will receive finished tasks (the owner thread, which must pump its
// messages). A task that asks for it is handed back to the owner through the
// queue's Dispatcher once its Run has ended.
//
// The queue handed out by Create shuts down when its last holder lets go;
// Shutdown is final, cancels every task still pending or running, and joins
// the workers (all but the calling thread, when that is one of them). Called
// off the owner thread, it waits for a worker that is handing a task back
// synchronously until the owner pumps its messages.
#ifndef NIMBREL_NETWORK_THREAD_QUEUE_H_
#define NIMBREL_NETWORK_THREAD_QUEUE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "network/thread/Lockable.h"
#include "network/thread/MutexLockImpl.h"

namespace nuvra::thread {

class Dispatcher;
class QueueImpl;

class Queue {
 public:
  class Task : public Lockable<MutexLockImpl<std::mutex>> {
   public:
    // 0: never handed back; 1: handed back posted (the worker goes on);
    // any other value: handed back sent (the worker waits for the owner).
    explicit Task(uint32_t dispatch_mode);
    virtual ~Task();

    // Takes a task that has not started out of its queue; a second call does
    // nothing. A running task is not interrupted here: subclasses that can
    // stop their work extend this and call it.
    virtual void Cancel();
    virtual bool IsCancelled() const;
    // 2 high, 1 normal (the default), 0 low; anything above 2 counts as low.
    // A change moves a pending task to the back of its new list.
    virtual uint32_t GetPriority() const;
    virtual void SetPriority(uint32_t priority);
    // The queue the task is attached to (pending or running); null otherwise.
    virtual std::shared_ptr<Queue> GetQueue() const;
    virtual std::string GetName() const = 0;
    // The work, on a worker thread.
    virtual void Run() = 0;
    // On the owner thread after Run, when the dispatch mode asks for it.
    virtual void OnDispatched();

    uint32_t dispatch_mode() const { return dispatch_mode_; }

   protected:
    // The task's own shared pointer once Enqueue has seen it.
    std::weak_ptr<Task> self() const;

   private:
    friend class QueueImpl;

    std::weak_ptr<Task> self_;
    std::weak_ptr<QueueImpl> queue_;
    uint32_t priority_ = 1;
    bool cancelled_ = false;
    const uint32_t dispatch_mode_;
  };

  // Plain hooks each worker calls before and after its loop.
  using Hook = void (*)();

  // The calling thread becomes the owner thread. No worker starts before the
  // first Enqueue. Null when the dispatcher cannot be made.
  static std::shared_ptr<Queue> Create(Hook start, Hook end);

  virtual ~Queue() = default;

  // False for a null task, on a shut-down queue, or when a worker the task
  // needs cannot be started; the task is then not queued and never runs. A
  // worker is started for each pending task that no free worker will take,
  // up to the maximum.
  virtual bool Enqueue(const std::shared_ptr<Task>& task) = 0;
  // Null after Shutdown.
  virtual std::shared_ptr<Dispatcher> GetDispatcher() const = 0;
  // Pending tasks only; running ones are not counted.
  virtual bool IsEmpty() const = 0;
  virtual uint32_t GetPendingCount() const = 0;
  // 8 by default. 0 and the current value are ignored; lowering it lets the
  // idle workers above the new maximum end.
  virtual uint32_t GetMaxThreads() const = 0;
  virtual void SetMaxThreads(uint32_t max_threads) = 0;
  // While paused no task is taken; running tasks go on.
  virtual void SetRunning(bool running) = 0;
  virtual bool IsPaused() const = 0;
  virtual void Shutdown() = 0;
  virtual bool IsShutDown() const = 0;
};

}  // namespace nuvra::thread

#endif  // NIMBREL_NETWORK_THREAD_QUEUE_H_
