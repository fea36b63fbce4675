/*
 * Runs one worker's stages in order, catching exceptions from each, since one leaving a thread's
 * body would terminate the process.
 */
#include "network/thread/ThreadController.h"

#include <utility>

#include "network/thread/WorkerApartment.h"

namespace nuvra::thread {

ThreadController::ThreadController(Queue::Hook start, Queue::Hook end, std::weak_ptr<QueueImpl> queue)
    : start_hook_(start), end_hook_(end), queue_(std::move(queue)) {}

ThreadController::~ThreadController() = default;

void ThreadController::operator()() {
  // Declared first, so the apartment is left only after the end hook.
  WorkerApartment apartment;
  try {
    if (start_hook_ != nullptr) start_hook_();
  } catch (...) {
  }
  try {
    Run();
  } catch (...) {
  }
  try {
    if (end_hook_ != nullptr) end_hook_();
  } catch (...) {
  }
}

}  // namespace nuvra::thread
