// The portable part of a monitor: the listeners, the last status seen, and
// the dispatcher that brings changes to the owner thread. A platform class
// fills StartMonitoring, StopMonitoring and GetStatus, and calls
// NotifyChange from whatever thread its system reports a change on.
//
// Lock order: the monitor's lock and the listeners' lock are never held
// together, and neither is held while a listener runs or GetStatus reads the
// system, so listeners may add or remove listeners and call Stop.
#ifndef NIMBREL_NETWORK_REACHABILITY_REACHABILITYIMPL_H_
#define NIMBREL_NETWORK_REACHABILITY_REACHABILITYIMPL_H_

#include <cstdint>
#include <memory>
#include <mutex>

#include "network/reachability/Reachability.h"
#include "network/thread/Lockable.h"
#include "network/thread/MutexLockImpl.h"

namespace nuvra::thread {
class Dispatcher;
}  // namespace nuvra::thread

namespace nuvra::network {

class ReachabilityThreadTask;

class ReachabilityImpl : public Reachability, public thread::Lockable<thread::MutexLockImpl<std::mutex>> {
 public:
  // Subclasses stop monitoring in their own destructor; this one then clears
  // the listeners and stops the dispatcher.
  ~ReachabilityImpl() override;

  bool Start() override;
  void Stop() override;
  uint32_t AddListener(Listener listener) override;
  void RemoveListener(uint32_t id) override;

 protected:
  // Makes the dispatcher on the calling thread. When its window cannot be
  // made the monitor still answers GetStatus, but calls no listener.
  ReachabilityImpl();

  // Once, by the factory, before the monitor is shared.
  void SetSelf(const std::shared_ptr<ReachabilityImpl>& self) { self_ = self; }

  // Each takes the monitor's lock itself. Start turns a throw into false.
  virtual bool StartMonitoring() = 0;
  virtual bool StopMonitoring() = 0;

  // Any thread: the system says something changed. Asks the owner thread to
  // read the status afresh and tell the listeners when it differs from the
  // last one. Dropped once the dispatcher is stopped.
  void NotifyChange();

 private:
  friend class ReachabilityThreadTask;
  class SignalImpl;

  // On the owner thread, for each change brought there.
  void OnChange();

  std::weak_ptr<ReachabilityImpl> self_;
  const std::shared_ptr<thread::Dispatcher> dispatcher_;
  bool status_known_ = false;     // guarded by the monitor's lock
  ReachabilityStatus last_status_;  // likewise
  const std::unique_ptr<SignalImpl> signal_;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_REACHABILITY_REACHABILITYIMPL_H_
