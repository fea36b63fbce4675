#include "bridge/SendServiceGate.h"

void SendServiceGate::Close() {
  {
    std::lock_guard<std::mutex> lock(sleep_mutex_);
    closed_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
  // A completion that began before the close ends before this returns.
  std::lock_guard<std::recursive_mutex> wait_for_completion(mutex_);
}

bool SendServiceGate::Sleep(std::chrono::milliseconds span) {
  std::unique_lock<std::mutex> lock(sleep_mutex_);
  return !wake_.wait_for(lock, span, [this] { return closed_.load(std::memory_order_acquire); });
}
