/*
 * Length, prefix and byte checks run first, so that SplitUrl only sees a text of bounded size
 * without blanks or controls.
 */
#include "identity/HttpsUrl.h"

#include <string>

#include "runtime/uri/UrlCodec.h"
#include "runtime/util/TextUtils.h"

bool IsAbsoluteHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  // The bare 8-character scheme is refused here; 9 characters is the shortest text that goes on.
  if (url.size() <= kScheme.size() || url.size() > 65536) return false;
  if (!EqualsIgnoreCase(url.substr(0, kScheme.size()), kScheme)) return false;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
  }
  const std::string text(url);  // SplitUrl wants a NUL-ended text
  UrlParts parts;
  return SplitUrl(text.c_str(), &parts) == kSplitUrlOk && parts.scheme_code == kUrlSchemeHttps &&
         parts.host_length > 0;
}
