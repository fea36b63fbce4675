// The worker loop: take a task, run it, hand it back to the owner thread when
// its dispatch mode asks for it, and go on until the queue shuts down, goes
// away, or has more workers than its maximum.
#ifndef NIMBREL_NETWORK_THREAD_THREADCONTROLLERCONTINOUS_H_
#define NIMBREL_NETWORK_THREAD_THREADCONTROLLERCONTINOUS_H_

#include <memory>

#include "network/thread/Queue.h"
#include "network/thread/ThreadController.h"

namespace nuvra::thread {

class ThreadControllerContinous final : public ThreadController {
 public:
  using ThreadController::ThreadController;

  void Run() override;

 private:
  // Never throws: a failing task, hand-back or bookkeeping step is dropped
  // and the loop goes on.
  void RunTask(std::shared_ptr<Queue::Task> task);
};

}  // namespace nuvra::thread

#endif  // NIMBREL_NETWORK_THREAD_THREADCONTROLLERCONTINOUS_H_
