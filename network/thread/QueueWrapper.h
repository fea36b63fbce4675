// The queue handed out by Queue::Create: forwards everything to the state and
// shuts it down when its last holder lets go, whoever else still holds the
// state (a task, a worker).
#ifndef NIMBREL_NETWORK_THREAD_QUEUEWRAPPER_H_
#define NIMBREL_NETWORK_THREAD_QUEUEWRAPPER_H_

#include <memory>

#include "network/thread/Queue.h"
#include "network/thread/QueueImpl.h"

namespace nuvra::thread {

class QueueWrapper final : public Queue {
 public:
  explicit QueueWrapper(std::shared_ptr<QueueImpl> impl);
  ~QueueWrapper() override;

  bool Enqueue(const std::shared_ptr<Task>& task) override { return impl_->Enqueue(task); }
  std::shared_ptr<Dispatcher> GetDispatcher() const override { return impl_->GetDispatcher(); }
  bool IsEmpty() const override { return impl_->IsEmpty(); }
  uint32_t GetPendingCount() const override { return impl_->GetPendingCount(); }
  uint32_t GetMaxThreads() const override { return impl_->GetMaxThreads(); }
  void SetMaxThreads(uint32_t max_threads) override { impl_->SetMaxThreads(max_threads); }
  void SetRunning(bool running) override { impl_->SetRunning(running); }
  bool IsPaused() const override { return impl_->IsPaused(); }
  void Shutdown() override { impl_->Shutdown(); }
  bool IsShutDown() const override { return impl_->IsShutDown(); }

 private:
  std::shared_ptr<QueueImpl> impl_;
};

}  // namespace nuvra::thread

#endif  // NIMBREL_NETWORK_THREAD_QUEUEWRAPPER_H_
