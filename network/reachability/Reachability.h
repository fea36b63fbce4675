// Watches whether the machine can reach the internet, and over what kind of
// link, and tells listeners when that changes. Listeners run on the thread
// that created the monitor, which must pump its messages
// (GetMessageW/DispatchMessageW or win::PumpMessages).
//
// Created -> monitoring (Start) -> stopped (Stop). A stopped monitor may be
// started again and then answers GetStatus, but calls no listener any more.
#ifndef NIMBREL_NETWORK_REACHABILITY_REACHABILITY_H_
#define NIMBREL_NETWORK_REACHABILITY_REACHABILITY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "network/reachability/ReachabilityStatus.h"

namespace nuvra::network {

class Reachability {
 public:
  // (monitor, listener id, new status, old status); the first change after
  // creation has the old status {0, 0}.
  using Listener = std::function<void(Reachability&, uint32_t, ReachabilityStatus, ReachabilityStatus)>;

  // The calling thread becomes the one listeners run on. Nothing is
  // monitored yet. The host is kept and not used.
  static std::shared_ptr<Reachability> Create(const std::string& host);
  static std::shared_ptr<Reachability> CreateWithoutHost();

  // Does what Stop does.
  virtual ~Reachability() = default;

  // Starts (or restarts) watching. False when the system's network state
  // cannot be had; every error ends here as false.
  virtual bool Start() = 0;
  // Removes every listener, stops watching, and stops the delivery to the
  // owner thread for good: changes already on their way are dropped.
  virtual void Stop() = 0;
  // The system's current status; {0, 0} while not monitoring. Any thread.
  // While monitoring it comes from the state the platform caches and its
  // change events keep true, so a call costs no query of the system.
  virtual ReachabilityStatus GetStatus() = 0;
  // Ids run from 1 and are never 0. Any thread, listeners included.
  virtual uint32_t AddListener(Listener listener) = 0;
  // An unknown id does nothing. A listener removed while a change is being
  // delivered is not called for it any more.
  virtual void RemoveListener(uint32_t id) = 0;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_REACHABILITY_REACHABILITY_H_
