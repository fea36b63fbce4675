/*
 * Splits an absolute http or https URL into its parts and reports them through the caller's
 * structure. Parsing works on views into the caller's text and keeps each part's offset beside it,
 * so a part can be handed back either as a pointer into that text or as a copy. The structure is
 * written only after the whole URL has parsed, first to check buffer sizes and then to deliver.
 * Nothing is unescaped.
 */
#include "platform/winhttp/UrlCracker.h"

#include <cstring>
#include <string>

#include "platform/text/ascii.h"

namespace win::internal {

using nimbrel::text::AsciiToLower;

uint32_t CrackUrl(const char16_t* url, uint32_t length, URL_COMPONENTS* uc) {
  // A zero length means the text is null-terminated; otherwise exactly `length` units are read.
  const std::u16string_view s = length == 0 ? std::u16string_view(url) : std::u16string_view(url, length);
  const size_t colon = s.find(u':');
  if (colon == std::u16string_view::npos || colon == 0) return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
  std::string scheme;
  // Units outside ASCII become '?', so none can match by truncation: U+0168 cut to a byte would
  // read as 'h'.
  for (char16_t c : s.substr(0, colon)) scheme.push_back(c < 0x80 ? AsciiToLower(static_cast<char>(c)) : '?');
  INTERNET_SCHEME number;
  uint16_t default_port;
  if (scheme == "http") {
    number = INTERNET_SCHEME_HTTP;
    default_port = INTERNET_DEFAULT_HTTP_PORT;
  } else if (scheme == "https") {
    number = INTERNET_SCHEME_HTTPS;
    default_port = INTERNET_DEFAULT_HTTPS_PORT;
  } else {
    return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
  }
  if (s.substr(colon + 1, 2) != u"//") return ERROR_WINHTTP_INVALID_URL;
  const size_t auth_start = colon + 3;
  size_t auth_end = s.find_first_of(u"/?#", auth_start);
  if (auth_end == std::u16string_view::npos) auth_end = s.size();
  std::u16string_view authority = s.substr(auth_start, auth_end - auth_start);
  size_t host_start = auth_start;
  std::u16string_view user, password;
  size_t user_pos = 0, password_pos = 0;
  if (size_t at = authority.rfind(u'@'); at != std::u16string_view::npos) {
    std::u16string_view info = authority.substr(0, at);
    size_t c = info.find(u':');
    user = info.substr(0, c);
    user_pos = auth_start;
    if (c != std::u16string_view::npos) {
      password = info.substr(c + 1);
      password_pos = auth_start + c + 1;
    }
    host_start = auth_start + at + 1;
  }
  std::u16string_view hostport = s.substr(host_start, auth_end - host_start);
  size_t host_pos = host_start;
  std::u16string_view host, port_text;
  if (!hostport.empty() && hostport.front() == u'[') {
    size_t close = hostport.find(u']');
    if (close == std::u16string_view::npos) return ERROR_WINHTTP_INVALID_URL;
    // The brackets are dropped: "[::1]:8443" gives host "::1" and port text "8443".
    host = hostport.substr(1, close - 1);
    host_pos = host_start + 1;
    std::u16string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != u':') return ERROR_WINHTTP_INVALID_URL;
      port_text = after.substr(1);
    }
  } else {
    size_t c = hostport.find(u':');
    host = hostport.substr(0, c);
    if (c != std::u16string_view::npos) port_text = hostport.substr(c + 1);
  }
  if (host.empty()) return ERROR_WINHTTP_INVALID_URL;
  uint16_t port = default_port;
  if (!port_text.empty()) {
    uint32_t v = 0;
    // Five digits at most keep `v` within 99999, so it cannot overflow. An empty port, as in "h:",
    // keeps the default.
    if (port_text.size() > 5) return ERROR_WINHTTP_INVALID_URL;
    for (char16_t c : port_text) {
      if (c < u'0' || c > u'9') return ERROR_WINHTTP_INVALID_URL;
      v = v * 10 + static_cast<uint32_t>(c - u'0');
    }
    if (v == 0 || v > 65535) return ERROR_WINHTTP_INVALID_URL;
    port = static_cast<uint16_t>(v);
  }
  // The path may be empty; the extra part keeps its leading '?' or '#'.
  size_t extra_start = s.find_first_of(u"?#", auth_end);
  if (extra_start == std::u16string_view::npos) extra_start = s.size();
  std::u16string_view path = s.substr(auth_end, extra_start - auth_end);
  std::u16string_view extra = s.substr(extra_start);

  // Checks every part first, so that a failure leaves the structure alone.
  struct Part {
    char16_t** ptr;
    uint32_t* len;
    std::u16string_view text;
    size_t pos;
  };
  Part parts[] = {
      {&uc->lpszScheme, &uc->dwSchemeLength, s.substr(0, colon), 0},
      {&uc->lpszHostName, &uc->dwHostNameLength, host, host_pos},
      {&uc->lpszUserName, &uc->dwUserNameLength, user, user_pos},
      {&uc->lpszPassword, &uc->dwPasswordLength, password, password_pos},
      {&uc->lpszUrlPath, &uc->dwUrlPathLength, path, auth_end},
      {&uc->lpszExtraInfo, &uc->dwExtraInfoLength, extra, extra_start},
  };
  bool too_small = false;
  for (Part& p : parts) {
    // The length must exceed the text to leave room for the terminator: host "h" needs 2. The loop
    // goes on after a short buffer, so one call reports each size needed.
    if (*p.ptr != nullptr && *p.len <= p.text.size()) {
      *p.len = static_cast<uint32_t>(p.text.size() + 1);
      too_small = true;
    }
  }
  if (too_small) return ERROR_INSUFFICIENT_BUFFER;
  for (Part& p : parts) {
    // A null pointer with a nonzero length asks for a pointer into `url`, which is not terminated
    // at the part's end and lasts only as long as `url`. With a zero length the part is skipped.
    if (*p.ptr == nullptr) {
      if (*p.len != 0) {
        *p.ptr = const_cast<char16_t*>(url) + p.pos;
        *p.len = static_cast<uint32_t>(p.text.size());
      }
    } else {
      std::memcpy(*p.ptr, p.text.data(), p.text.size() * sizeof(char16_t));
      (*p.ptr)[p.text.size()] = 0;
      *p.len = static_cast<uint32_t>(p.text.size());
    }
  }
  uc->nScheme = number;
  uc->nPort = port;
  return 0;
}

}  // namespace win::internal
