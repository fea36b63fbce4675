/*
 * Moves tasks from Enqueue into one of three pending lists, through WaitForTask into the running
 * list, and out again in FinishTask, with one mutex guarding the lists and worker counts. Enqueue
 * and SetMaxThreads start workers as the backlog needs them, and join those that retired earlier.
 * Cancelling a task or changing its priority comes back in through RemovePending and MovePending.
 * Shutdown empties the state under the mutex, then cancels the tasks and joins the threads once it
 * is released.
 */
#include "network/thread/QueueImpl.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "network/thread/Dispatcher.h"
#include "network/thread/ThreadControllerContinous.h"

namespace nuvra::thread {
namespace {

// TakeNext scans from index 0, so a lower index is served sooner. Priority 2 gives 0 and 1 gives
// 1, while 0 and 7 both give 2.
size_t ListIndex(uint32_t priority) { return priority == 2 ? 0 : priority == 1 ? 1 : 2; }

// The faults tests set (testing:: below).
struct Faults {
  std::mutex mutex;
  std::function<bool()> worker_start;
  std::function<bool()> enqueue_refusal;
};
Faults& TestFaults() {
  // Never deleted, so calls made during static destruction still find a live mutex.
  static Faults* faults = new Faults;
  return *faults;
}
bool Fires(std::function<bool()> Faults::*which) {
  Faults& faults = TestFaults();
  std::lock_guard<std::mutex> lock(faults.mutex);
  const std::function<bool()>& fault = faults.*which;
  // The fault runs with this mutex held, and from Enqueue with the queue's mutex held too, so it
  // must not set faults or call into the queue.
  return fault && fault();
}
void SetFault(std::function<bool()> Faults::*which, std::function<bool()> fault) {
  Faults& faults = TestFaults();
  std::lock_guard<std::mutex> lock(faults.mutex);
  faults.*which = std::move(fault);
}

// A thread never joins itself: when the last holder of a queue is one of its
// own workers, that worker is let go and ends by itself.
void JoinAll(std::vector<std::thread>* threads) {
  for (std::thread& t : *threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  threads->clear();
}

void Detach(Queue::Task* task, std::weak_ptr<QueueImpl>* queue_field) {
  Queue::Task::ScopedLock lock(*task);
  queue_field->reset();
}

}  // namespace

namespace testing {
void SetWorkerStartFault(std::function<bool()> fault) { SetFault(&Faults::worker_start, std::move(fault)); }
void SetEnqueueRefusal(std::function<bool()> fault) { SetFault(&Faults::enqueue_refusal, std::move(fault)); }
}  // namespace testing

std::shared_ptr<QueueImpl> QueueImpl::Create(Hook start, Hook end) {
  std::shared_ptr<Dispatcher> dispatcher = Dispatcher::Create(1);
  if (!dispatcher) return nullptr;
  std::shared_ptr<QueueImpl> queue(new QueueImpl(std::move(dispatcher), start, end));
  // Workers and tasks get their weak pointers from self_, which can only be set once a shared
  // pointer owns the object.
  queue->self_ = queue;
  return queue;
}

QueueImpl::QueueImpl(std::shared_ptr<Dispatcher> dispatcher, Hook start, Hook end)
    : dispatcher_(std::move(dispatcher)), start_hook_(start), end_hook_(end) {}

QueueImpl::~QueueImpl() { Shutdown(); }

bool QueueImpl::Enqueue(const std::shared_ptr<Task>& task) {
  if (!task) return false;
  {
    Task::ScopedLock lock(*task);
    // Set before the queue decides, so self() works even for a task that is then refused.
    task->self_ = task;
  }
  std::vector<std::thread> reap;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_.load()) return false;
    std::deque<std::shared_ptr<Task>>& list = pending_[ListIndex(task->GetPriority())];
    {
      Task::ScopedLock task_lock(*task);
      // From here a concurrent Cancel finds the queue, and its RemovePending waits on the mutex
      // until the task is listed. A Cancel that came earlier left only its flag, which TakeNext
      // checks.
      task->queue_ = self_;
    }
    list.push_back(task);
    // The task is listed first because StartWorkers counts the pending lists to decide how many
    // threads are missing.
    queued = !Fires(&Faults::enqueue_refusal) && StartWorkers();
    if (queued) {
      // One new task needs one worker. A freshly started worker looks at the lists before it
      // waits, so it needs no wake-up.
      wake_.notify_one();
    } else {
      // Refused outright rather than left for workers that may never come.
      list.pop_back();
      Detach(task.get(), &task->queue_);
    }
    reap.swap(finished_);
  }
  // Joined after the unlock, since a retired worker may still be running its end hook.
  JoinAll(&reap);
  return queued;
}

std::shared_ptr<Dispatcher> QueueImpl::GetDispatcher() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dispatcher_;
}

bool QueueImpl::IsEmpty() const { return GetPendingCount() == 0; }

uint32_t QueueImpl::GetPendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint32_t>(pending_[0].size() + pending_[1].size() + pending_[2].size());
}

uint32_t QueueImpl::GetMaxThreads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_threads_;
}

void QueueImpl::SetMaxThreads(uint32_t max_threads) {
  if (max_threads == 0) return;
  std::vector<std::thread> reap;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (max_threads == max_threads_) return;
    max_threads_ = max_threads;
    StartWorkers();  // a thread that cannot start now is tried again at the next Enqueue
    // Every idle worker has to wake, because each one checks for itself whether it is above the
    // new maximum.
    wake_.notify_all();
    reap.swap(finished_);
  }
  JoinAll(&reap);
}

void QueueImpl::SetRunning(bool running) {
  std::lock_guard<std::mutex> lock(mutex_);
  paused_.store(!running);
  // Pausing needs no wake-up: workers read paused_ again before they take a task.
  if (running) wake_.notify_all();
}

bool QueueImpl::IsPaused() const { return paused_.load(); }

bool QueueImpl::IsShutDown() const { return shut_down_.load(); }

void QueueImpl::Shutdown() {
  if (shut_down_.load()) return;
  std::shared_ptr<Dispatcher> dispatcher;
  std::vector<std::shared_ptr<Task>> pending;
  std::vector<std::shared_ptr<Task>> running;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again under the mutex, so of two racing callers only one tears the queue down. The
    // other returns without waiting for the joins.
    if (shut_down_.load()) return;
    shut_down_.store(true);
    dispatcher = std::move(dispatcher_);
    for (std::deque<std::shared_ptr<Task>>& list : pending_) {
      for (std::shared_ptr<Task>& task : list) {
        // Detached before Cancel is called below, so that Task::Cancel finds no queue and does not
        // come back through RemovePending.
        Detach(task.get(), &task->queue_);
        pending.push_back(std::move(task));
      }
      list.clear();
    }
    for (const std::shared_ptr<Task>& task : running_) {
      Detach(task.get(), &task->queue_);
      // Copied rather than moved, because FinishTask still looks the task up in running_.
      running.push_back(task);
    }
    // The handles leave the members here so that the joins can happen without the mutex, which
    // waking workers need to see shut_down_.
    for (std::thread& t : threads_) threads.push_back(std::move(t));
    threads_.clear();
    for (std::thread& t : finished_) threads.push_back(std::move(t));
    finished_.clear();
    wake_.notify_all();
  }
  // Outside the lock: these run task code, which may call back into the queue.
  if (dispatcher) dispatcher->Stop();
  dispatcher.reset();
  for (const std::shared_ptr<Task>& task : pending) task->Cancel();
  for (const std::shared_ptr<Task>& task : running) task->Cancel();
  pending.clear();
  running.clear();
  JoinAll(&threads);
}

std::shared_ptr<Queue::Task> QueueImpl::WaitForTask() {
  // Declared before the lock because locals are destroyed in reverse order.
  std::vector<std::shared_ptr<Task>> dropped;  // released after the unlock
  std::unique_lock<std::mutex> lock(mutex_);
  while (!shut_down_.load()) {
    // Tested before any task is taken, so surplus workers leave even with work pending. Counting
    // down under the mutex stops at the right number: with 5 started and a maximum of 3, two
    // workers retire and the next one sees 3 > 3 fail.
    if (started_workers_.load() > max_threads_) {
      started_workers_.fetch_sub(1);
      RetireCallingWorker();
      return nullptr;
    }
    if (!paused_.load()) {
      if (std::shared_ptr<Task> task = TakeNext(&dropped)) {
        running_.push_back(task);
        ++busy_workers_;
        return task;
      }
    }
    // The loop tests every condition again after waking, which also covers spurious wake-ups.
    wake_.wait(lock);
  }
  return nullptr;
}

void QueueImpl::FinishTask(const std::shared_ptr<Task>& task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(running_.begin(), running_.end(), task);
    // The caller's shared pointer keeps the task alive, so erasing the entry does not destroy it
    // under the mutex.
    if (it != running_.end()) running_.erase(it);
    if (busy_workers_ > 0) --busy_workers_;
  }
  Detach(task.get(), &task->queue_);
}

void QueueImpl::RemovePending(Task* task) {
  std::shared_ptr<Task> removed;  // released after the unlock
  std::lock_guard<std::mutex> lock(mutex_);
  // A running task is in no pending list, so for it this detach is the whole effect.
  Detach(task, &task->queue_);
  for (std::deque<std::shared_ptr<Task>>& list : pending_) {
    auto it = std::find_if(list.begin(), list.end(), [task](const std::shared_ptr<Task>& t) { return t.get() == task; });
    if (it != list.end()) {
      removed = std::move(*it);
      list.erase(it);
      return;
    }
  }
}

void QueueImpl::MovePending(Task* task) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::deque<std::shared_ptr<Task>>& list : pending_) {
    auto it = std::find_if(list.begin(), list.end(), [task](const std::shared_ptr<Task>& t) { return t.get() == task; });
    if (it == list.end()) continue;
    std::shared_ptr<Task> moved = std::move(*it);
    list.erase(it);
    // The priority read now, so racing changes still leave the task where its value says.
    pending_[ListIndex(moved->GetPriority())].push_back(std::move(moved));
    // Returning here matters: the task may now sit in a list the loop has yet to visit. A change
    // from 0 to 5 stays in the third list but still goes to its back.
    return;
  }
}

bool QueueImpl::StartWorkers() {
  const int64_t pending =
      static_cast<int64_t>(pending_[0].size() + pending_[1].size() + pending_[2].size());
  // One worker per task that no free worker (idle, or started and not yet
  // waiting) will take, up to the maximum: a thread costs its start, so none
  // is made before there is work for it.
  const int64_t started = static_cast<int64_t>(started_workers_.load());
  // For example, 3 pending tasks with 2 workers started and both busy leave 3 unserved; with a
  // maximum of 8 there is room for 6, so 3 threads start. The arithmetic is signed because the
  // room goes negative while more workers run than a lowered maximum allows, and the loop then
  // starts none.
  const int64_t unserved = pending - (started - static_cast<int64_t>(busy_workers_));
  const int64_t room = static_cast<int64_t>(max_threads_) - started;
  for (int64_t missing = std::min(unserved, room); missing > 0; --missing) {
    try {
      if (Fires(&Faults::worker_start)) throw std::system_error(EAGAIN, std::generic_category());
      // The new thread blocks in WaitForTask until the caller releases the mutex, so it cannot see
      // the count before it is raised below.
      threads_.emplace_back(ThreadControllerContinous(start_hook_, end_hook_, self_));
    } catch (const std::exception&) {
      return false;
    }
    // Counted only once the thread exists, so a failed start leaves the count right and threads
    // started earlier in the loop stay in use.
    started_workers_.fetch_add(1);
  }
  return true;
}

std::shared_ptr<Queue::Task> QueueImpl::TakeNext(std::vector<std::shared_ptr<Task>>* dropped) {
  for (std::deque<std::shared_ptr<Task>>& list : pending_) {
    while (!list.empty()) {
      std::shared_ptr<Task> task = std::move(list.front());
      list.pop_front();
      // Cancel sets its flag before it reaches the queue's mutex, so a cancelled task can still be
      // listed here.
      if (!task->IsCancelled()) return task;
      Detach(task.get(), &task->queue_);
      dropped->push_back(std::move(task));
    }
  }
  return nullptr;
}

void QueueImpl::RetireCallingWorker() {
  const std::thread::id me = std::this_thread::get_id();
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    if (it->get_id() == me) {
      // A thread cannot join itself, so it leaves its handle for the next Enqueue, effective
      // SetMaxThreads or Shutdown.
      finished_.push_back(std::move(*it));
      threads_.erase(it);
      return;
    }
  }
}

}  // namespace nuvra::thread
