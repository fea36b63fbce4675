// A flag that ends every scripted wait at once, so that stopping the server
// never waits out a stall or a trickle.
#ifndef NIMBREL_STANDINS_SERVICES_STOPSIGNAL_H_
#define NIMBREL_STANDINS_SERVICES_STOPSIGNAL_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nimbrel::services {

class StopSignal {
 public:
  // Waits up to `duration`; false when the signal was raised first.
  template <class Rep, class Period>
  bool WaitFor(const std::chrono::duration<Rep, Period>& duration) {
    std::unique_lock<std::mutex> lock(mu_);
    return !cv_.wait_for(lock, duration, [this] { return stopped_; });
  }
  void Raise() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = false;
  }
  bool raised() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stopped_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_STOPSIGNAL_H_
