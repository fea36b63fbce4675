// The state behind a Queue: three pending lists by priority, the running
// tasks, the dispatcher and the worker threads. Tasks and workers reach it
// only through weak pointers, so it may outlive the QueueWrapper handed out.
//
// Lock order: the queue's mutex before a task's. No task is released, and no
// task method other than the lock-only getters runs, while the queue's mutex
// is held.
#ifndef NIMBREL_NETWORK_THREAD_QUEUEIMPL_H_
#define NIMBREL_NETWORK_THREAD_QUEUEIMPL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "network/thread/Queue.h"

namespace nuvra::thread {

class QueueImpl final : public Queue {
 public:
  // Makes the dispatcher on the calling thread; null when it cannot be made.
  static std::shared_ptr<QueueImpl> Create(Hook start, Hook end);
  // Shuts down first if nobody did.
  ~QueueImpl() override;

  bool Enqueue(const std::shared_ptr<Task>& task) override;
  std::shared_ptr<Dispatcher> GetDispatcher() const override;
  bool IsEmpty() const override;
  uint32_t GetPendingCount() const override;
  uint32_t GetMaxThreads() const override;
  void SetMaxThreads(uint32_t max_threads) override;
  void SetRunning(bool running) override;
  bool IsPaused() const override;
  void Shutdown() override;
  bool IsShutDown() const override;

  // Worker side. Blocks until a task is taken (it is then running); null
  // when the calling worker is to end.
  std::shared_ptr<Task> WaitForTask();
  // The task has run (and was handed back): it leaves the running list.
  void FinishTask(const std::shared_ptr<Task>& task);

  // Task side, called with no task lock held. Detaches a cancelled task and
  // takes it out of its pending list.
  void RemovePending(Task* task);
  // Moves a pending task to the back of the list for its current priority.
  void MovePending(Task* task);

 private:
  QueueImpl(std::shared_ptr<Dispatcher> dispatcher, Hook start, Hook end);

  // With the mutex held. Starts a worker for each pending task beyond the
  // free workers, up to the maximum; false when one of them could not be
  // started.
  bool StartWorkers();
  // With the mutex held: the first task that is not cancelled, high lists
  // first; cancelled ones met on the way go to `dropped`.
  std::shared_ptr<Task> TakeNext(std::vector<std::shared_ptr<Task>>* dropped);
  // With the mutex held: the calling worker quits above the maximum and is
  // joined later by whoever reaps `finished_`.
  void RetireCallingWorker();

  std::weak_ptr<QueueImpl> self_;
  std::deque<std::shared_ptr<Task>> running_;
  std::shared_ptr<Dispatcher> dispatcher_;
  uint32_t max_threads_ = 8;
  std::atomic<bool> shut_down_{false};
  std::atomic<bool> paused_{false};
  // [0] priority 2, [1] priority 1, [2] priority 0 and anything above 2.
  std::deque<std::shared_ptr<Task>> pending_[3];
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<uint32_t> started_workers_{0};
  uint32_t busy_workers_ = 0;  // running a task they took; guarded by the mutex
  const Hook start_hook_;
  const Hook end_hook_;
  std::list<std::thread> threads_;
  std::vector<std::thread> finished_;
};

namespace testing {
// While set and answering true, starting a worker thread fails as when the
// system has no thread left to give. Pass an empty function to stop.
void SetWorkerStartFault(std::function<bool()> fault);
// While set and answering true, Enqueue refuses a task as when the worker it
// needs cannot be started, whatever workers are free: callers' refusal paths
// are then tested without depending on how busy the workers are.
void SetEnqueueRefusal(std::function<bool()> fault);
}  // namespace testing

}  // namespace nuvra::thread

#endif  // NIMBREL_NETWORK_THREAD_QUEUEIMPL_H_
