// The one test every service address passes before a byte is sent to it.
#ifndef NIMBREL_IDENTITY_HTTPSURL_H_
#define NIMBREL_IDENTITY_HTTPSURL_H_

#include <string_view>

// True for an absolute https URL with a host: "https://" (any case), a host
// that SplitUrl accepts, and no blank, control or non-ASCII byte anywhere
// (such bytes could smuggle a second request line or header).
bool IsAbsoluteHttpsUrl(std::string_view url);

#endif  // NIMBREL_IDENTITY_HTTPSURL_H_
