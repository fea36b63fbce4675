// Base of every object that guards its own fields with a lock of its own.
// It meets the standard Lockable requirements, so members write
//   Lockable::ScopedLock lock(*this);
// and condition variables can wait on it through std::unique_lock.
#ifndef NIMBREL_NETWORK_THREAD_LOCKABLE_H_
#define NIMBREL_NETWORK_THREAD_LOCKABLE_H_

#include <mutex>

#include "network/thread/MutexLockImpl.h"

namespace nuvra::thread {

template <typename LockImpl>
class Lockable {
 public:
  using ScopedLock = std::lock_guard<const Lockable>;

  Lockable(const Lockable&) = delete;
  Lockable& operator=(const Lockable&) = delete;

  void lock() const { lock_.lock(); }
  void unlock() const { lock_.unlock(); }
  bool try_lock() const { return lock_.try_lock(); }

 protected:
  Lockable() = default;
  ~Lockable() = default;

 private:
  LockImpl lock_;
};

}  // namespace nuvra::thread

#endif  // NIMBREL_NETWORK_THREAD_LOCKABLE_H_
