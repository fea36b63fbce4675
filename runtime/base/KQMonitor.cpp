#include "runtime/base/KQMonitor.h"

#include "runtime/base/KQException.h"

namespace {

uint64_t ThreadToken() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

}  // namespace

KQMonitor::KQMonitor() = default;
KQMonitor::~KQMonitor() = default;

// Only the owner stores its own token in owner_, so a thread that reads its
// own token there owns the monitor; any other value means it does not, and
// relaxed loads suffice for that test. count_ is only touched while the
// mutex is held by the thread touching it.

void KQMonitor::enter() {
  const uint64_t me = ThreadToken();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++count_;
    return;
  }
  mutex_.lock();
  owner_.store(me, std::memory_order_relaxed);
  count_ = 1;
}

bool KQMonitor::tryEnter() {
  const uint64_t me = ThreadToken();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++count_;
    return true;
  }
  if (!mutex_.try_lock()) return false;
  owner_.store(me, std::memory_order_relaxed);
  count_ = 1;
  return true;
}

void KQMonitor::exit() {
  if (owner_.load(std::memory_order_relaxed) != ThreadToken() || count_ == 0) {
    throw KQException("must own monitor prior to calling exit()");
  }
  if (--count_ == 0) {
    owner_.store(0, std::memory_order_relaxed);
    mutex_.unlock();
  }
}
