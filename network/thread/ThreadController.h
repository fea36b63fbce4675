// What a worker thread runs: it joins the multithreaded COM apartment, calls
// the start hook, its loop, and the end hook. Each worker owns its controller
// by value.
#ifndef NIMBREL_NETWORK_THREAD_THREADCONTROLLER_H_
#define NIMBREL_NETWORK_THREAD_THREADCONTROLLER_H_

#include <memory>

#include "network/thread/Queue.h"

namespace nuvra::thread {

class QueueImpl;

class ThreadController {
 public:
  ThreadController(Queue::Hook start, Queue::Hook end, std::weak_ptr<QueueImpl> queue);
  virtual ~ThreadController();
  ThreadController(const ThreadController&) = default;
  ThreadController& operator=(const ThreadController&) = default;

  // The thread body. Exceptions out of a hook or the loop end that step
  // only, so a failing start hook cannot leave a counted worker that never
  // takes a task.
  void operator()();

  virtual void Run() = 0;

 protected:
  Queue::Hook start_hook_;
  Queue::Hook end_hook_;
  std::weak_ptr<QueueImpl> queue_;
};

}  // namespace nuvra::thread

#endif  // NIMBREL_NETWORK_THREAD_THREADCONTROLLER_H_
