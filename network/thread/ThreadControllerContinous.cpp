#include "network/thread/ThreadControllerContinous.h"

#include <utility>

#include "network/thread/Dispatcher.h"
#include "network/thread/QueueImpl.h"

namespace nuvra::thread {
namespace {

// Brings a finished queue task to the owner thread.
class DispatcherTask final : public Dispatcher::Task {
 public:
  explicit DispatcherTask(std::shared_ptr<Queue::Task> task) : task_(std::move(task)) {}
  void Run() override { task_->OnDispatched(); }

 private:
  std::shared_ptr<Queue::Task> task_;
};

}  // namespace

void ThreadControllerContinous::Run() {
  for (;;) {
    std::shared_ptr<Queue::Task> task;
    {
      // Held only while waiting: a running task does not keep the queue alive.
      std::shared_ptr<QueueImpl> queue = queue_.lock();
      if (!queue) break;
      task = queue->WaitForTask();
    }
    if (!task) break;
    RunTask(std::move(task));
  }
  queue_.reset();
}

void ThreadControllerContinous::RunTask(std::shared_ptr<Queue::Task> task) {
  try {
    task->Run();
  } catch (...) {
    // The task is still handed back, with whatever result it had preset.
  }
  try {
    const uint32_t mode = task->dispatch_mode();
    if (mode != 0) {
      std::shared_ptr<Dispatcher> dispatcher;
      if (std::shared_ptr<QueueImpl> queue = queue_.lock()) dispatcher = queue->GetDispatcher();
      if (dispatcher) dispatcher->Dispatch(std::make_shared<DispatcherTask>(task), mode == 1);
    }
    if (std::shared_ptr<QueueImpl> queue = queue_.lock()) queue->FinishTask(task);
  } catch (...) {
  }
}

}  // namespace nuvra::thread
