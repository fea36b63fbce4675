#include "network/CNetworkReachability.h"

#include <cstdint>

namespace {

// The apartment calls of platform/com, same names, signatures and results.
// While that module is not linked they do nothing; replacing this block with
// its header (and using-declarations for the two names) is the whole change.
int32_t CoInitialize(void* /*reserved*/) { return 0; }  // S_OK
void CoUninitialize() {}

}  // namespace

bool CNetworkReachability::Start(const std::string& host) {
  try {
    host_ = host;
    reachability_ = host.empty() ? nuvra::network::Reachability::CreateWithoutHost()
                                 : nuvra::network::Reachability::Create(host);
    reachability_->AddListener([](nuvra::network::Reachability&, uint32_t, nuvra::network::ReachabilityStatus,
                                  nuvra::network::ReachabilityStatus) {});
    if (!apartment_joined_) apartment_joined_ = CoInitialize(nullptr) >= 0;
    const bool started = reachability_->Start();
    last_status_ = reachability_->GetStatus();
    return started;
  } catch (...) {
    return false;
  }
}

void CNetworkReachability::Stop() {
  if (reachability_) reachability_->Stop();
  if (apartment_joined_) {
    CoUninitialize();
    apartment_joined_ = false;
  }
  host_.clear();
}

bool CNetworkReachability::IsReachable() {
  if (!reachability_) return false;
  last_status_ = reachability_->GetStatus();
  return last_status_.status == nuvra::network::ReachabilityStatus::kReachable;
}
