// Runs tasks later, each on a thread of its own, and keeps every thread it
// starts joinable: the library unloads only after Shutdown has joined them
// all, so no thread runs its code once it is unmapped.
#ifndef NIMBREL_STANDINS_KELM_CALLBACKRUNNER_H_
#define NIMBREL_STANDINS_KELM_CALLBACKRUNNER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace kelm {

class CallbackRunner {
 public:
  CallbackRunner() = default;
  CallbackRunner(const CallbackRunner&) = delete;
  CallbackRunner& operator=(const CallbackRunner&) = delete;
  ~CallbackRunner();  // Shutdown()

  // Starts a thread that runs `task` after `delay_ms`, unless Cancel or
  // Shutdown comes first. False (nothing started) after Shutdown.
  bool RunLater(uint32_t delay_ms, std::function<void()> task);

  // Blocks the calling thread up to `ms`; Cancel and Shutdown end it early.
  void Sleep(uint32_t ms);

  // Drops the tasks still waiting, ends the sleeps and joins every thread,
  // also those that running tasks start meanwhile. False, doing nothing, on
  // one of the runner's own threads (it cannot join itself).
  bool Cancel();

  // Cancel, and no new thread from then on. Never from a runner thread: a
  // library cannot be unloaded from inside its own callback.
  void Shutdown();

  // True once no task waits or runs; false after `timeout_ms`, and at once
  // on one of the runner's own threads.
  bool WaitIdle(uint32_t timeout_ms);

  static bool OnRunnerThread();

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void Run(Worker* self, uint64_t generation, std::chrono::steady_clock::time_point due,
           const std::function<void()>& task);
  void JoinAll();

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Worker> workers_;  // nodes stay put, so a thread may hold its own
  uint64_t generation_ = 0;    // bumped by Cancel: older waits end, tasks drop
  bool stopping_ = false;
  size_t busy_ = 0;            // threads whose task waits or runs
};

}  // namespace kelm

#endif  // NIMBREL_STANDINS_KELM_CALLBACKRUNNER_H_
