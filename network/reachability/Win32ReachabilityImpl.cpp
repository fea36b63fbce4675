#include "network/reachability/Win32ReachabilityImpl.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>

#include "platform/netlist/NetworkListManager.h"
#include "platform/netlist/iphlpapi.h"

namespace nuvra::network {
namespace {

constexpr uint32_t kEthernet3Mbit = 62;
// Interface types of mobile broadband links.
constexpr uint32_t kMobileTypes[] = {184, 237, win::IF_TYPE_WWANPP, 244};

bool IsMobileType(uint32_t if_type) {
  for (uint32_t t : kMobileTypes) {
    if (t == if_type) return true;
  }
  return false;
}

}  // namespace

// The monitor's sink for both kinds of change event: the mapped status
// (the manager's connectivity) and the connection type (a connection's
// connectivity). Each kind reports only a value other than the one it saw
// last; both arrive on the manager's one event thread, which alone reads and
// writes the last values.
class Win32ReachabilityImpl::Events final : public win::INetworkListManagerEvents,
                                            public win::INetworkConnectionEvents {
 public:
  // A sink whose Advise fails stays unconnected for that kind.
  Events(Win32ReachabilityImpl* monitor, std::shared_ptr<win::NetworkListManager> manager)
      : monitor_(monitor), manager_(std::move(manager)) {
    if (win::FAILED(manager_->Advise(static_cast<win::INetworkListManagerEvents*>(this), &list_cookie_)))
      list_cookie_ = 0;
    if (win::FAILED(manager_->Advise(static_cast<win::INetworkConnectionEvents*>(this), &connection_cookie_)))
      connection_cookie_ = 0;
  }
  // No call reaches the sink after this.
  ~Events() {
    if (connection_cookie_ != 0) manager_->Unadvise(connection_cookie_);
    if (list_cookie_ != 0) manager_->Unadvise(list_cookie_);
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  win::HRESULT ConnectivityChanged(uint32_t connectivity) override {
    Report(StatusOf(connectivity), &last_status_);
    return win::S_OK;
  }

  win::HRESULT NetworkConnectionConnectivityChanged(uint32_t /*connection_id*/, uint32_t /*connectivity*/) override {
    Report(ConnectionType(), &last_type_);
    return win::S_OK;
  }

 private:
  void Report(uint32_t value, uint32_t* last) {
    if (value == *last) return;
    *last = value;
    try {
      monitor_->NotifyChange();
    } catch (...) {
      // Nothing may unwind into the manager's event thread.
    }
  }

  Win32ReachabilityImpl* const monitor_;
  const std::shared_ptr<win::NetworkListManager> manager_;
  uint32_t last_status_ = 0;
  uint32_t last_type_ = 0;
  uint32_t list_cookie_ = 0;
  uint32_t connection_cookie_ = 0;
};

std::shared_ptr<Reachability> Reachability::Create(const std::string& host) {
  return Win32ReachabilityImpl::Create(host);
}

std::shared_ptr<Reachability> Reachability::CreateWithoutHost() { return Win32ReachabilityImpl::Create(std::string()); }

std::shared_ptr<Win32ReachabilityImpl> Win32ReachabilityImpl::Create(std::string host) {
  std::shared_ptr<Win32ReachabilityImpl> monitor(new Win32ReachabilityImpl(std::move(host)));
  monitor->SetSelf(monitor);
  return monitor;
}

Win32ReachabilityImpl::Win32ReachabilityImpl(std::string host) : host_(std::move(host)) {}

Win32ReachabilityImpl::~Win32ReachabilityImpl() { StopMonitoring(); }

bool Win32ReachabilityImpl::StartMonitoring() {
  ScopedLock lock(*this);
  ReleaseLocked();
  manager_ = std::make_shared<win::NetworkListManager>();
  events_ = std::make_unique<Events>(this, manager_);
  return true;
}

bool Win32ReachabilityImpl::StopMonitoring() {
  ScopedLock lock(*this);
  ReleaseLocked();
  return true;
}

void Win32ReachabilityImpl::ReleaseLocked() {
  // The sinks unadvise before the manager can go; that waits for a delivery
  // under way, which never takes the monitor's lock.
  events_.reset();
  manager_.reset();
}

ReachabilityStatus Win32ReachabilityImpl::GetStatus() {
  std::shared_ptr<win::NetworkListManager> manager;
  {
    ScopedLock lock(*this);
    manager = manager_;
  }
  if (!manager) return {};
  uint32_t connectivity = 0;
  if (win::FAILED(manager->GetConnectivity(&connectivity))) return {};
  ReachabilityStatus status;
  status.status = StatusOf(connectivity);
  status.connection_type = ConnectionType();
  return status;
}

uint32_t Win32ReachabilityImpl::StatusOf(uint32_t connectivity) {
  if (connectivity == win::NLM_CONNECTIVITY_DISCONNECTED) return ReachabilityStatus::kNotReachable;
  if (connectivity & (win::NLM_CONNECTIVITY_IPV4_INTERNET | win::NLM_CONNECTIVITY_IPV6_INTERNET)) {
    return ReachabilityStatus::kReachable;
  }
  return ReachabilityStatus::kUnknown;
}

uint32_t Win32ReachabilityImpl::ConnectionType() {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  uint32_t best = 0;
  if (win::GetBestInterfaceEx(reinterpret_cast<const sockaddr*>(&any), &best) != win::ERROR_SUCCESS) {
    return ReachabilityStatus::kConnectionUnknown;
  }
  uint32_t size = 0;
  if (win::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size) != win::ERROR_BUFFER_OVERFLOW) {
    return ReachabilityStatus::kConnectionUnknown;
  }
  // Records first, so the buffer is laid out in whole, aligned records.
  const size_t records = (size + sizeof(win::IP_ADAPTER_ADDRESSES) - 1) / sizeof(win::IP_ADAPTER_ADDRESSES);
  auto buffer = std::make_unique<win::IP_ADAPTER_ADDRESSES[]>(records);
  if (win::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, buffer.get(), &size) != win::ERROR_SUCCESS) {
    return ReachabilityStatus::kConnectionUnknown;
  }
  for (const win::IP_ADAPTER_ADDRESSES* a = buffer.get(); a != nullptr; a = a->Next) {
    if (a->IfIndex != best && a->Ipv6IfIndex != best) continue;
    if (a->OperStatus != win::IfOperStatusUp) continue;
    if (a->IfType == win::IF_TYPE_SOFTWARE_LOOPBACK) continue;
    if (a->IfType == win::IF_TYPE_ETHERNET_CSMACD || a->IfType == kEthernet3Mbit) return ReachabilityStatus::kWired;
    if (a->IfType == win::IF_TYPE_IEEE80211) return ReachabilityStatus::kWireless;
    // The platform reports every broadband device with a mobile type, so an
    // adapter of another type is never a broadband one.
    if (IsMobileType(a->IfType)) return ReachabilityStatus::kMobile;
    return ReachabilityStatus::kConnectionUnknown;
  }
  return ReachabilityStatus::kConnectionUnknown;
}

}  // namespace nuvra::network
