#include "network/CNetworkReachability.h"

#include "platform/com/com.h"

bool CNetworkReachability::Start(const std::string& host) {
  try {
    host_ = host;
    reachability_ = host.empty() ? nuvra::network::Reachability::CreateWithoutHost()
                                 : nuvra::network::Reachability::Create(host);
    reachability_->AddListener([](nuvra::network::Reachability&, uint32_t, nuvra::network::ReachabilityStatus,
                                  nuvra::network::ReachabilityStatus) {});
    if (!apartment_joined_) apartment_joined_ = win::SUCCEEDED(win::CoInitialize(nullptr));
    // The first status is read by the monitor's event thread, not here: the
    // bridge's creation does not wait for the kernel's answer.
    last_status_ = {};
    return reachability_->Start();
  } catch (...) {
    return false;
  }
}

void CNetworkReachability::Stop() {
  if (reachability_) reachability_->Stop();
  if (apartment_joined_) {
    win::CoUninitialize();
    apartment_joined_ = false;
  }
  host_.clear();
}

bool CNetworkReachability::IsReachable() {
  if (!reachability_) return false;
  last_status_ = reachability_->GetStatus();
  return last_status_.status == nuvra::network::ReachabilityStatus::kReachable;
}
