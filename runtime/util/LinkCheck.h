// The one check for a link that came from a peer (a service answer, the
// synchronizer) before it is handed to the host or put into a mail.
#ifndef NIMBREL_RUNTIME_UTIL_LINKCHECK_H_
#define NIMBREL_RUNTIME_UTIL_LINKCHECK_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

// The longest link taken, unless "PXGeneral" "iMaxLinkLength" (a DWORD, not
// 0) says otherwise.
constexpr uint32_t kDefaultMaxLinkLength = 8192;

// True for an absolute "https" URL with a host that URI parses, holding no
// control character (nor anything else URI refuses: blanks, bytes of 0x80 and
// above), of at most the set length. Anything else is no link: "javascript:",
// "http:", a relative reference, a text with CR, LF or ESC, a huge text.
bool IsSafeLink(std::string_view link);
// The same with the limit given (in bytes).
bool IsSafeLink(std::string_view link, size_t max_length);

#endif  // NIMBREL_RUNTIME_UTIL_LINKCHECK_H_
