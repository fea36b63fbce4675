// The program's one reachability monitor, as the send service holds it.
// Started and stopped on the host's thread, which then receives the
// monitor's changes and must pump its messages. Holds no lock.
#ifndef NIMBREL_NETWORK_CNETWORKREACHABILITY_H_
#define NIMBREL_NETWORK_CNETWORKREACHABILITY_H_

#include <memory>
#include <string>

#include "network/reachability/Reachability.h"
#include "network/reachability/ReachabilityStatus.h"

class CNetworkReachability {
 public:
  CNetworkReachability() = default;
  CNetworkReachability(const CNetworkReachability&) = delete;
  CNetworkReachability& operator=(const CNetworkReachability&) = delete;

  // Keeps the host and starts a new monitor (in place of any held before)
  // with one listener that does nothing, in the calling thread's COM
  // apartment. Reads no status: the monitor's event thread does so first.
  // Answers the monitor's Start, and false on any error.
  bool Start(const std::string& host);
  // Stops the monitor, leaves the apartment Start joined, forgets the host.
  // The monitor stays held, and answers {0, 0} from now on.
  void Stop();
  // Reads the monitor's status and keeps it: true only for 2 (reachable),
  // whatever the link. False without a monitor.
  bool IsReachable();

  const std::string& GetHost() const { return host_; }

 private:
  std::string host_;
  nuvra::network::ReachabilityStatus last_status_;
  std::shared_ptr<nuvra::network::Reachability> reachability_;
  // Only a successful CoInitialize may be paired with CoUninitialize: an
  // unpaired one would pull the host thread's own apartment away.
  bool apartment_joined_ = false;
};

#endif  // NIMBREL_NETWORK_CNETWORKREACHABILITY_H_
