// KQMonitor: the runtime's re-entrant lock. A thread may enter it any number
// of times and must exit it as often; misuse throws KQException. It must not
// be destroyed while a thread is inside it. A thread that ends while it owns
// the monitor leaves it owned.
#ifndef NIMBREL_RUNTIME_BASE_KQMONITOR_H_
#define NIMBREL_RUNTIME_BASE_KQMONITOR_H_

#include <atomic>
#include <cstdint>
#include <mutex>

class KQMonitor {
 public:
  KQMonitor();
  virtual ~KQMonitor();
  KQMonitor(const KQMonitor&) = delete;
  KQMonitor& operator=(const KQMonitor&) = delete;

  // Blocks until the calling thread owns the monitor; re-entry only counts.
  void enter();
  // As enter without waiting: false when another thread owns the monitor.
  // A success on the owning thread counts and needs its own exit.
  bool tryEnter();
  // Gives up one entry. Throws "must own monitor prior to calling exit()"
  // when the calling thread does not own the monitor, which stays as it was.
  void exit();

 private:
  std::mutex mutex_;
  // The owning thread's token (0: none). Tokens are drawn once per thread
  // from a process-wide counter and never reused, so a thread that ended
  // owning the monitor is never mistaken for a later one.
  std::atomic<uint64_t> owner_{0};
  uint32_t count_ = 0;  // touched only by the owner, under mutex_
};

#endif  // NIMBREL_RUNTIME_BASE_KQMONITOR_H_
