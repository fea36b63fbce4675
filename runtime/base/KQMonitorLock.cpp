#include "runtime/base/KQMonitorLock.h"

#include "platform/system/system.h"
#include "runtime/base/KQException.h"

KQMonitorLock::KQMonitorLock(KQMonitor& monitor, uint32_t tryFlag) : monitor_(&monitor), locked_(false) {
  if (tryFlag == 0) {
    monitor_->enter();
    locked_ = true;
  } else {
    locked_ = monitor_->tryEnter();
  }
}

KQMonitorLock::~KQMonitorLock() {
  if (!locked_) return;
  locked_ = false;
  try {
    monitor_->exit();
  } catch (const KQException&) {
    // Only an unbalanced exit elsewhere gets here; a destructor must not
    // throw.
    win::OutputDebugStringW(u"KQMonitorLock::~KQMonitorLock");
  }
}
