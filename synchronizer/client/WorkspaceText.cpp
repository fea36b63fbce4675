/*
 * Turns workspace notifications and share-link answers into plain values and texts.
 * ReadWorkspaceAnswer parses a document into one struct, from which WorkspaceErrorText composes an
 * error detail; GetNotificationUuid and NotificationHasError parse the document on their own for a
 * single key. The two link builders edit their own copy of a template and write the result only on
 * success. Nothing is kept between calls.
 */
#include "synchronizer/client/WorkspaceText.h"

#include "runtime/json/JSONDocument.h"
#include "runtime/util/TextUtils.h"

namespace {

// The getter's result is dropped and `value` starts empty, so callers cannot tell a missing key
// from an empty string.
std::string Text(const JSONDocument& json, const char* path) {
  std::string value;
  json.GetString(path, &value);
  return value;
}

bool Flag(const JSONDocument& json, const char* path) {
  uint32_t value = 0;
  return json.GetBool(path, &value) && value != 0;
}

int32_t Integer(const JSONDocument& json, const char* path, int32_t fallback) {
  int64_t value = 0;
  return json.GetInt64(path, &value) ? static_cast<int32_t>(value) : fallback;
}

// Searches once and does not look again at what it put in, so an inserted text that contains
// `what` is not expanded a second time.
bool ReplaceFirst(std::string* text, const std::string& what, const std::string& with) {
  const size_t at = text->find(what);
  if (at == std::string::npos) return false;
  text->replace(at, what.size(), with);
  return true;
}

}  // namespace

std::string CollectionName(const std::string& name, const std::tm& local_time) {
  char stamp[32];
  // strftime returns 0 when the text does not fit and then leaves the buffer's contents
  // unspecified, so the stamp is made empty. With a four-digit year it takes 19 characters and the
  // NUL.
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local_time) == 0) stamp[0] = '\0';
  return (name.empty() ? std::string("Untitled") : name) + "_" + stamp;
}

WorkspaceAnswer ReadWorkspaceAnswer(const std::string& document) {
  JSONDocument json;
  json.Parse(document.data(), document.size());
  WorkspaceAnswer a;
  a.uuid = Text(json, "[uuid]");
  a.error = Flag(json, "[error]");
  a.collection_id = Text(json, "[collection_id]");
  a.http_code = Integer(json, "[http_code]", 0);
  a.share_link_template = Text(json, "[share_link_template]");
  a.durable_link_base_uri = Text(json, "[durable_link_base_uri]");
  a.creation_limited = Flag(json, "[qn_creation_limited]");
  // -1 keeps a missing quantity apart from a real 0; the other numbers here fall back to 0.
  a.creation_quantity = Integer(json, "[qn_creation_quantity]", -1);
  a.workflow = Text(json, "[workflow]");
  a.error_code = Integer(json, "[error_code]", 0);
  a.error_source = Text(json, "[error_source]");
  a.origin = Text(json, "[origin]");
  a.kvi_error_code = Text(json, "[kvi_error_code]");
  a.error_reason = Text(json, "[error_reason]");
  a.custom = Text(json, "[custom]");
  return a;
}

std::string GetNotificationUuid(const std::string& document) {
  JSONDocument json;
  json.Parse(document.data(), document.size());
  return Text(json, "[uuid]");
}

bool NotificationHasError(const std::string& document) {
  JSONDocument json;
  json.Parse(document.data(), document.size());
  return Flag(json, "[error]");
}

bool ExpandShareLinkTemplate(std::string share_template, const std::string& collection_id, std::u16string* link) {
  if (share_template.empty() || collection_id.empty()) return false;
  // The chain stops at the first placeholder that is found, so at most one is replaced. With the
  // id "42", "x/{+project_id}/y" becomes "x/42/y".
  if (!ReplaceFirst(&share_template, "{+space_id}", collection_id) &&
      !ReplaceFirst(&share_template, "{+workspace_id}", collection_id) &&
      !ReplaceFirst(&share_template, "{+project_id}", collection_id)) {
    const size_t slash = share_template.rfind('/');
    if (slash == std::string::npos) return false;
    // With the id "42", both "a/b/c" and "a/b/" become "a/b/42".
    share_template.replace(slash + 1, std::string::npos, collection_id);
  }
  *link = StringToWString(share_template);
  return true;
}

bool BuildDurableSpaceLink(std::string base, const std::string& collection_id, std::u16string* link) {
  if (base.empty() || collection_id.empty()) return false;
  // This replacement comes before the id goes in, so an "/id/" within the collection id could
  // never be taken for the one in the base. "x/id/{+asset_id}" with "42" gives "x/link/spaces/42".
  if (!ReplaceFirst(&base, "/id/", "/link/spaces/")) return false;
  if (!ReplaceFirst(&base, "{+asset_id}", collection_id)) return false;
  *link = StringToWString(base);
  return true;
}

std::u16string HttpCodeReason(int32_t http_code) {
  // 0 is also what ReadWorkspaceAnswer gives for an absent code, so it yields no reason.
  if (http_code == 0) return std::u16string();
  return StringToWString("http_code:" + std::to_string(http_code));
}

// The reason "http_code:404" and 1500 ms give "http_code:404|duration_ms:1500"; an empty reason
// gives "duration_ms:1500" without the bar.
std::u16string WorkspaceOutcomeText(const std::u16string& reason, uint64_t elapsed_ms) {
  std::u16string text = reason;
  if (!text.empty()) text += u"|";
  return text + StringToWString(DurationDetail(elapsed_ms));
}

std::string DurationDetail(uint64_t elapsed_ms) { return "duration_ms:" + std::to_string(elapsed_ms); }

std::string WorkspaceErrorText(const WorkspaceAnswer& a) {
  // The text code wins over the number when both are there. A record with error_code 7, origin
  // "CLIENT" and error_reason "quota" reads "err_code:7|err_source:client|reason:quota".
  std::string text = a.kvi_error_code.empty() ? "err_code:" + std::to_string(a.error_code) : "err:" + a.kvi_error_code;
  if (!a.error_source.empty()) {
    // error_source takes precedence, and origin counts only when it is empty. Both comparisons are
    // exact and case-sensitive: any other non-empty value is reported as the server.
    text += a.error_source == "sdk_or_local" ? "|err_source:client" : "|err_source:server";
  } else if (!a.origin.empty()) {
    text += a.origin == "CLIENT" ? "|err_source:client" : "|err_source:server";
  }
  if (!a.error_reason.empty()) text += "|reason:" + a.error_reason;
  if (!a.custom.empty()) text += "|err_detail:" + a.custom;
  return text;
}
