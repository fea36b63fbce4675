/*
 * Answers two IP Helper calls from the network state module, turning its results into Windows
 * error codes and structures. Each call checks its arguments, then takes one answer from that
 * module, which may be forced, cached or fresh from the kernel. The adapter list is measured and
 * written from the same copy, so the size and the contents agree within a call. The testing
 * functions pass a forced state on to the same module.
 */
#include "platform/netlist/iphlpapi.h"

#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "platform/text/utf.h"

namespace win {

uint32_t GetBestInterfaceEx(const sockaddr* destination, uint32_t* best_if_index) {
  // Every failure returns before the output is written, so the caller's index keeps its old value.
  if (destination == nullptr || best_if_index == nullptr) return ERROR_INVALID_PARAMETER;
  bool ipv6;
  if (destination->sa_family == AF_INET) {
    if (reinterpret_cast<const sockaddr_in*>(destination)->sin_addr.s_addr != htonl(INADDR_ANY)) {
      return ERROR_NOT_SUPPORTED;
    }
    ipv6 = false;
  } else if (destination->sa_family == AF_INET6) {
    if (!IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(destination)->sin6_addr)) {
      return ERROR_NOT_SUPPORTED;
    }
    ipv6 = true;
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  uint32_t best = nimbrel::platform::CurrentBestInterface(ipv6);
  if (best == 0) return ERROR_NOT_FOUND;
  *best_if_index = best;
  return ERROR_SUCCESS;
}

// Callers usually call twice, first for the size and then with a buffer. Each call takes a new
// list, so the second can again report overflow if an interface has appeared.
uint32_t GetAdaptersAddresses(uint32_t family, uint32_t, void*, IP_ADAPTER_ADDRESSES* addresses, uint32_t* size) {
  if (size == nullptr || family != AF_UNSPEC) return ERROR_INVALID_PARAMETER;
  std::vector<nimbrel::platform::NetworkAdapter> adapters = nimbrel::platform::CurrentAdapters();
  if (adapters.empty()) return ERROR_NO_DATA;

  // Layout: the records, then the wide names, then the narrow ones.
  std::vector<std::u16string> wide;
  wide.reserve(adapters.size());
  // With 48-byte records, as on 64-bit Linux, "lo" and "eth0" need 96 bytes, plus 6 and 10 for the
  // wide names, plus 3 and 5 for the narrow ones: 120.
  size_t needed = adapters.size() * sizeof(IP_ADAPTER_ADDRESSES);
  for (const auto& a : adapters) {
    wide.push_back(nimbrel::text::Utf8ToUtf16(a.name));
    needed += (wide.back().size() + 1) * sizeof(char16_t) + a.name.size() + 1;
  }
  // The size is returned in 32 bits, so a larger total must be refused before the cast.
  if (needed > UINT32_MAX) return ERROR_NOT_ENOUGH_MEMORY;
  if (addresses == nullptr || *size < needed) {
    *size = static_cast<uint32_t>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  auto* base = reinterpret_cast<unsigned char*>(addresses);
  // Wide names directly follow the records, which keeps them aligned for char16_t; narrow names
  // can have odd lengths and therefore come last.
  unsigned char* text = base + adapters.size() * sizeof(IP_ADAPTER_ADDRESSES);
  for (size_t i = 0; i < adapters.size(); ++i) {
    IP_ADAPTER_ADDRESSES& out = addresses[i];
    std::memset(&out, 0, sizeof out);
    out.Length = sizeof out;
    out.IfIndex = adapters[i].if_index;
    out.Ipv6IfIndex = adapters[i].if_index;
    out.IfType = adapters[i].if_type;
    out.OperStatus = adapters[i].oper_status;
    out.Next = i + 1 < adapters.size() ? &addresses[i + 1] : nullptr;
    out.FriendlyName = reinterpret_cast<char16_t*>(text);
    std::memcpy(text, wide[i].c_str(), (wide[i].size() + 1) * sizeof(char16_t));
    text += (wide[i].size() + 1) * sizeof(char16_t);
  }
  // A second pass, since text reaches the narrow area only after all wide names are written.
  for (size_t i = 0; i < adapters.size(); ++i) {
    addresses[i].AdapterName = reinterpret_cast<char*>(text);
    std::memcpy(text, adapters[i].name.c_str(), adapters[i].name.size() + 1);
    text += adapters[i].name.size() + 1;
  }
  return ERROR_SUCCESS;
}

namespace testing {
void ForceNetworkState(const NetworkState& state) { nimbrel::platform::ForceState(&state); }
void StopForcingNetworkState() { nimbrel::platform::ForceState(nullptr); }
}  // namespace testing

}  // namespace win
