// The WinHTTP proxy and bypass lists of a named-proxy session, parsed
// without touching anything: pure, for any text.
//
// Proxy list: entries "[scheme=][http://]host[:port]" separated by ";", ","
// or blanks. The first entry for https, or without a scheme, serves; its
// trailing "/" are dropped and port 80 is added when it names none. An entry
// holding a blank or control byte is skipped.
//
// Bypass list: entries separated the same way, each matched against the
// host and against "host:port" without regard to ASCII case, "*" standing
// for any run of characters; a leading "http://" or "https://" is ignored.
// "<local>" matches a host without a dot or colon.
#ifndef NIMBREL_PLATFORM_WINHTTP_PROXYLIST_H_
#define NIMBREL_PLATFORM_WINHTTP_PROXYLIST_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::platform {

// The proxy a request to host:port goes through, as a curl proxy URL
// ("http://host:port"), or "" to go direct: the bypass list names the host,
// or no entry of the proxy list serves https.
std::string ChooseProxy(std::string_view proxy_list, std::string_view bypass_list, std::string_view host,
                        uint16_t port);

}  // namespace nimbrel::platform

#endif  // NIMBREL_PLATFORM_WINHTTP_PROXYLIST_H_
