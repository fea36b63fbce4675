// KQRunnable: a task that a KQThread runs and that can be asked to stop.
// Stopping is cooperative: run() polls isStopRequested() and returns by
// itself; nothing else ends a thread.
#ifndef NIMBREL_RUNTIME_BASE_KQRUNNABLE_H_
#define NIMBREL_RUNTIME_BASE_KQRUNNABLE_H_

#include <atomic>
#include <cstdint>

class KQRunnable {
 public:
  KQRunnable() = default;
  virtual ~KQRunnable();
  KQRunnable(const KQRunnable&) = delete;
  KQRunnable& operator=(const KQRunnable&) = delete;

  virtual void run() = 0;
  // Raises the stop flag and returns its previous value (0 or 1). Safe from
  // any thread while the task runs.
  virtual uint32_t requestStop();
  // 1 once a stop was requested, else 0.
  virtual uint32_t isStopRequested();

 private:
  std::atomic<uint32_t> stop_{0};
};

#endif  // NIMBREL_RUNTIME_BASE_KQRUNNABLE_H_
