// One mutex per object: state-holding classes derive from
// Lockable<MutexLockImpl<std::mutex>> and lock themselves around each
// accessor. Lockable meets BasicLockable, so std::lock_guard takes it.
#ifndef NIMBREL_NETWORK_THREAD_LOCKABLE_H_
#define NIMBREL_NETWORK_THREAD_LOCKABLE_H_

#include <mutex>

namespace nuvra::thread {

template <class Mutex>
class MutexLockImpl {
 public:
  void Lock() { mutex_.lock(); }
  bool TryLock() { return mutex_.try_lock(); }
  void Unlock() { mutex_.unlock(); }

 private:
  Mutex mutex_;
};

template <class LockImpl>
class Lockable {
 public:
  Lockable() = default;
  // Copies and moves never share or take the lock: each object has its own.
  Lockable(const Lockable&) {}
  Lockable& operator=(const Lockable&) { return *this; }

  void lock() const { impl_.Lock(); }
  bool try_lock() const { return impl_.TryLock(); }
  void unlock() const { impl_.Unlock(); }

 protected:
  ~Lockable() = default;

 private:
  mutable LockImpl impl_;
};

using ScopedLock = std::lock_guard<const Lockable<MutexLockImpl<std::mutex>>>;

}  // namespace nuvra::thread

#endif  // NIMBREL_NETWORK_THREAD_LOCKABLE_H_
