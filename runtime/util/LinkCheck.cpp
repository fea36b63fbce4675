/*
 * Accepts or refuses a link. The one-argument form takes its length limit from the registry and
 * calls the other, which makes the cheap tests on the text before it has URI parse it.
 */
#include "runtime/util/LinkCheck.h"

#include "runtime/settings/RegistrySettings.h"
#include "runtime/uri/URI.h"
#include "runtime/util/TextUtils.h"

namespace {

// The host part of an authority: after the user information, before the
// port; an address literal keeps its brackets.
std::string_view HostOf(std::string_view authority) {
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  // Without a "]" find gives npos, and npos + 1 wraps to 0, so an unclosed literal yields an empty
  // host and the link is refused.
  if (!authority.empty() && authority.front() == '[') return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

}  // namespace

bool IsSafeLink(std::string_view link) {
  uint32_t max_length = 0;
  if (!ReadRegistryDword(u"PXGeneral", u"iMaxLinkLength", max_length) || max_length == 0) {
    max_length = kDefaultMaxLinkLength;
  }
  return IsSafeLink(link, max_length);
}

bool IsSafeLink(std::string_view link, size_t max_length) {
  if (link.empty() || link.size() > max_length || HasControlCharacter(link)) return false;
  try {
    const URI uri(link);
    if (uri.GetKind() == URI::kRelative || uri.GetScheme().GetValue() != "https") return false;
    // An authority can be present and still name no host: ":443" leaves nothing before the colon.
    return uri.GetAuthority().IsDefined() && !HostOf(uri.GetAuthority().GetValue()).empty();
  } catch (const IllegalURIReference&) {
    return false;
  }
}
