// A mutex wrapped as the lock implementation of Lockable. Const, so that
// getters of a locked object can take it.
#ifndef NIMBREL_NETWORK_THREAD_MUTEXLOCKIMPL_H_
#define NIMBREL_NETWORK_THREAD_MUTEXLOCKIMPL_H_

namespace nuvra::thread {

template <typename Mutex>
class MutexLockImpl {
 public:
  MutexLockImpl() = default;
  MutexLockImpl(const MutexLockImpl&) = delete;
  MutexLockImpl& operator=(const MutexLockImpl&) = delete;

  void lock() const { mutex_.lock(); }
  void unlock() const { mutex_.unlock(); }
  bool try_lock() const { return mutex_.try_lock(); }

 private:
  mutable Mutex mutex_;
};

}  // namespace nuvra::thread

#endif  // NIMBREL_NETWORK_THREAD_MUTEXLOCKIMPL_H_
