// KQMonitorLock: holds a KQMonitor for the length of a scope, entered
// blocking or as a try. After a try, test locked() before touching what the
// monitor guards.
#ifndef NIMBREL_RUNTIME_BASE_KQMONITORLOCK_H_
#define NIMBREL_RUNTIME_BASE_KQMONITORLOCK_H_

#include <cstdint>

#include "runtime/base/KQMonitor.h"

class KQMonitorLock {
 public:
  // tryFlag 0: enter (waiting); otherwise tryEnter. The monitor must outlive
  // the lock.
  explicit KQMonitorLock(KQMonitor& monitor, uint32_t tryFlag = 0);
  // Exits the monitor when locked.
  ~KQMonitorLock();
  KQMonitorLock(const KQMonitorLock&) = delete;
  KQMonitorLock& operator=(const KQMonitorLock&) = delete;

  bool locked() const { return locked_; }

 private:
  KQMonitor* monitor_;
  bool locked_;
};

#endif  // NIMBREL_RUNTIME_BASE_KQMONITORLOCK_H_
