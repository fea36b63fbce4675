// Input: the JSON document of a workspace notification ("jsonresponse").
// It is read as an answer, its links are built as the client builds them,
// the texts made from it are checked for what they promise, and it travels
// in a notification text of every workspace type (and type 0) and must
// come out of the routing unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/support/Check.h"
#include "platform/text/ascii.h"
#include "runtime/json/JSONDocument.h"
#include "runtime/uri/URI.h"
#include "runtime/util/LinkCheck.h"
#include "runtime/util/TextUtils.h"
#include "synchronizer/client/NotificationRoute.h"
#include "synchronizer/client/WorkspaceText.h"
#include "synchronizer/commands/CommandText.h"

namespace {

using nimbrel::text::EqualsIgnoreAsciiCase;

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// What the client does with a link it built: only a safe one reaches the
// host, and a safe one is a plain https URL of printable ASCII (the scheme
// in any case, as URLs allow).
void CheckHandedOn(const std::u16string& link) {
  const std::string narrow = WStringToString(link);
  if (!IsSafeLink(narrow, kDefaultMaxLinkLength)) return;
  FUZZ_CHECK(narrow.size() <= kDefaultMaxLinkLength && EqualsIgnoreAsciiCase(narrow.substr(0, 6), "https:"));
  for (unsigned char c : narrow) FUZZ_CHECK(c > 0x20 && c < 0x7f);
  FUZZ_CHECK(StringToWString(narrow) == link);
  const URI uri(narrow);  // does not throw for a safe link
  FUZZ_CHECK(uri.GetKind() != URI::kRelative && uri.GetAuthority().IsDefined());
}

void CheckLinks(const WorkspaceAnswer& a) {
  const std::u16string untouched = u"untouched";
  std::u16string link = untouched;
  const bool expanded = ExpandShareLinkTemplate(a.share_link_template, a.collection_id, &link);
  if (!expanded) {
    FUZZ_CHECK(link == untouched);
  } else {
    FUZZ_CHECK(!a.share_link_template.empty() && !a.collection_id.empty() && !link.empty());
    CheckHandedOn(link);
  }
  link = untouched;
  const bool durable = BuildDurableSpaceLink(a.durable_link_base_uri, a.collection_id, &link);
  if (!durable) {
    FUZZ_CHECK(link == untouched);
  } else {
    FUZZ_CHECK(a.durable_link_base_uri.find("/id/") != std::string::npos && !a.collection_id.empty());
    FUZZ_CHECK(WStringToString(link).find("/link/spaces/") != std::string::npos);
    CheckHandedOn(link);
  }
}

void CheckTexts(const WorkspaceAnswer& a) {
  const std::string error = WorkspaceErrorText(a);
  FUZZ_CHECK(a.kvi_error_code.empty() ? StartsWith(error, "err_code:" + std::to_string(a.error_code))
                                 : StartsWith(error, "err:" + a.kvi_error_code));
  if (!a.custom.empty()) {
    const std::string tail = "|err_detail:" + a.custom;
    FUZZ_CHECK(error.size() >= tail.size() && error.compare(error.size() - tail.size(), tail.size(), tail) == 0);
  }
  const std::u16string reason = HttpCodeReason(a.http_code);
  FUZZ_CHECK(reason.empty() == (a.http_code == 0));
  if (!reason.empty()) FUZZ_CHECK(WStringToString(reason) == "http_code:" + std::to_string(a.http_code));
  const std::u16string outcome = WorkspaceOutcomeText(reason, 17);
  FUZZ_CHECK(WStringToString(outcome) == (reason.empty() ? "" : WStringToString(reason) + "|") + "duration_ms:17");
}

// The document sent in a notification of `type` reaches its handler as it
// was, and the uuid of types 20 and 21 is the one the document names.
void CheckRouted(const std::string& document, uint32_t type) {
  CommandParameters parameters{{"type", std::to_string(type)}, {"jsonresponse", document}};
  if (type == 0) parameters["resourceID"] = "7";
  std::string text;
  FUZZ_CHECK(BuildCommandText("Notification", parameters, &text));
  NotificationPairs pairs;
  ParseNotificationText(text, &pairs);
  const NotificationRoute route = RouteNotification(pairs);
  const std::string uuid = GetNotificationUuid(document);
  const bool named = type == 20 || type == 21;
  if (named && uuid.empty()) {
    FUZZ_CHECK(route.kind == NotificationKind::kIgnored);
    return;
  }
  FUZZ_CHECK(route.kind != NotificationKind::kIgnored && route.document == document);
  FUZZ_CHECK(route.uuid == (named ? uuid : std::string()));
  if (type == 0) {
    FUZZ_CHECK(route.resource_id == 7);
    JSONDocument json;
    json.Parse(document.data(), document.size());
    std::string asset_id;
    json.GetString("[asset_id]", &asset_id);
    FUZZ_CHECK(route.asset_id == UsableAssetId(asset_id) && !HasControlCharacter(route.asset_id));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string document(reinterpret_cast<const char*>(data), size);
  const WorkspaceAnswer answer = ReadWorkspaceAnswer(document);
  FUZZ_CHECK(answer.uuid == GetNotificationUuid(document));
  FUZZ_CHECK(answer.error == NotificationHasError(document));
  CheckLinks(answer);
  CheckTexts(answer);
  for (uint32_t type : {0u, 4u, 5u, 6u, 20u, 21u, 24u}) CheckRouted(document, type);
  return 0;
}
