/*
 * Reads the configured page address from the registry and passes it on after two checks, one on
 * the parsed URI and one on the raw text.
 */
#include "identity/SuccessPage.h"

#include "identity/HttpsUrl.h"
#include "platform/text/utf.h"
#include "runtime/settings/RegistrySettings.h"
#include "runtime/uri/URI.h"

namespace {

constexpr char kSuccessPath[] = "/folinaroauth/success.html";

}  // namespace

bool IsValidSuccessPageUrl(const std::string& url) {
  if (!IsAbsoluteHttpsUrl(url)) return false;
  // An exception from URI counts as a refusal, so callers need no handler.
  try {
    const URI uri(url);
    if (uri.GetKind() != URI::kAbsolute || !uri.GetAuthority().IsDefined() || uri.GetAuthority().GetValue().empty() ||
        uri.GetQuery().IsDefined() || uri.GetFragment().IsDefined() || uri.GetPath().GetValue() != kSuccessPath) {
      return false;
    }
  } catch (...) {
    return false;
  }
  // Pages are compared with the text as written, not its normal form.
  const size_t path = url.find('/', sizeof("https://") - 1);
  return path != std::string::npos && url.compare(path, std::string::npos, kSuccessPath) == 0;
}

std::string CheckedSuccessPageUrl() {
  std::u16string text;
  if (!ReadRegistryString(u"Kelm", u"tSuccessPageURL", text)) return std::string();
  std::string url = nimbrel::text::Utf16ToUtf8(text);
  return IsValidSuccessPageUrl(url) ? url : std::string();
}
