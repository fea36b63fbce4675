/*
 * Runs delayed tasks on a thread each and joins those threads on Cancel or Shutdown. RunLater
 * records a Worker and starts Run, which waits for the due time and runs the task only if neither
 * the stop flag nor the generation changed. JoinAll bumps the generation to end the waits, takes
 * the workers out of the list and joins them without the mutex, which Run needs in order to
 * finish.
 */
#include "standins/kelm/CallbackRunner.h"

#include <utility>

namespace kelm {
namespace {
// One flag per thread, so the check needs no lock.
thread_local bool on_runner_thread = false;
}  // namespace

CallbackRunner::~CallbackRunner() { Shutdown(); }

bool CallbackRunner::OnRunnerThread() { return on_runner_thread; }

bool CallbackRunner::RunLater(uint32_t delay_ms, std::function<void()> task) {
  std::list<Worker> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      // Splicing moves the node itself, so pointers to it stay valid; next was taken first because
      // the node changes lists.
      if (it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    workers_.emplace_back();
    Worker* worker = &workers_.back();
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    try {
      worker->thread = std::thread(&CallbackRunner::Run, this, worker, generation_, due, std::move(task));
    } catch (const std::system_error&) {
      workers_.pop_back();
      return false;
    }
    // Counted after the start, but the new thread cannot reach its decrement while this lock is
    // held.
    ++busy_;
  }
  for (Worker& w : finished) w.thread.join();  // each has left Run already or is about to
  return true;
}

void CallbackRunner::Run(Worker* self, uint64_t generation, std::chrono::steady_clock::time_point due,
                         const std::function<void()>& task) {
  on_runner_thread = true;
  bool run;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, due, [&] { return stopping_ || generation_ != generation; });
    run = !stopping_ && generation_ == generation;
  }
  if (run) task();
  {
    std::lock_guard<std::mutex> lock(mu_);
    --busy_;
    self->done = true;
  }
  // Safe after the unlock: the runner outlives every thread it joins.
  cv_.notify_all();
}

void CallbackRunner::Sleep(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t generation = generation_;
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_ || generation_ != generation; });
}

bool CallbackRunner::Cancel() {
  if (OnRunnerThread()) return false;
  JoinAll();
  return true;
}

void CallbackRunner::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  JoinAll();
}

void CallbackRunner::JoinAll() {
  // A joined task may have called RunLater, so the loop repeats until it finds the list empty.
  for (;;) {
    std::list<Worker> taken;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++generation_;  // also drops what tasks still running start meanwhile
      taken.splice(taken.end(), workers_);
    }
    cv_.notify_all();
    if (taken.empty()) return;
    for (Worker& w : taken) w.thread.join();
  }
}

bool CallbackRunner::WaitIdle(uint32_t timeout_ms) {
  if (OnRunnerThread()) return false;
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return busy_ == 0; });
}

}  // namespace kelm
