/*
 * Builds request bodies in two ways: short ones are templates whose %% markers are filled in,
 * while the parcel body is appended member by member. Both rely on AppendQuoted for escaping, so
 * callers pass raw text. The parcel's subject and access mode are worked out by separate helpers,
 * whose results fit the fields of ParcelBodyFields.
 */
#include "bridge/SendRequestBodies.h"

#include <memory>

#include "runtime/uri/UrlCodec.h"
#include "runtime/util/JsonText.h"
#include "runtime/util/TextUtils.h"

namespace {

// Replaces the first `marker` in `text` with `value`.
void ReplaceFirst(std::string* text, std::string_view marker, std::string_view value) {
  const size_t at = text->find(marker);
  // A missing marker leaves the text as it is, with no sign to the caller.
  if (at != std::string::npos) text->replace(at, marker.size(), value);
}

// JSON string contents: AppendQuoted without its quotes.
std::string Escaped(std::string_view text) {
  std::string quoted;
  AppendQuoted(&quoted, text);
  // The templates hold their own quotes, so the outer pair is cut off: a"b is quoted as "a\"b" and
  // comes back as a\"b.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

std::string BuildPublicLinkBody(std::string_view asset_name, bool for_review) {
  std::string body =
      "{ \"content_types\": [\"%%CONTENT_TYPES%%\"] ,\"is_review\":\"%%IS_REVIEW%%\", \"asset_name\": "
      "\"%%ASSET_NAME%%\" }";
  // Markers in the order they stand, so that a value cannot hold a later one.
  ReplaceFirst(&body, "%%CONTENT_TYPES%%", "application/pdf");
  ReplaceFirst(&body, "%%IS_REVIEW%%", for_review ? "true" : "false");
  ReplaceFirst(&body, "%%ASSET_NAME%%", Escaped(asset_name));
  return body;
}

ParcelSubject MakeParcelSubject(std::string_view file_name, bool for_review) {
  ParcelSubject s;
  if (!for_review) {
    s.subject = std::string(file_name);
    return s;
  }
  // The last dot counts. For a review, "plan.v2.PDF" gives subject "plan.v2" and stays a review,
  // "plan.docx" gives "plan" with non_pdf set, and "plan" without a dot stays a review under its
  // whole name.
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) {
    s.subject = std::string(file_name);
    s.for_review = true;
    return s;
  }
  s.subject = std::string(file_name.substr(0, dot));
  if (EqualsIgnoreCase(file_name.substr(dot), ".pdf")) {
    s.for_review = true;
  } else {
    s.non_pdf = true;
  }
  return s;
}

std::string BuildParcelBody(const ParcelBodyFields& f) {
  std::string body = "{ ";
  AppendJsonStringMember(&body, "email_subject", f.subject, true);
  AppendQuoted(&body, "files");
  body.append(": [ {");
  AppendJsonStringMember(&body, "id", f.asset_id, true);
  AppendJsonStringMember(&body, "name", f.file_name, true);
  AppendJsonIntMember(&body, "size", static_cast<int64_t>(f.size), true);
  // The final argument asks for a comma after the member; this one closes its object, so it passes
  // false.
  AppendJsonStringMember(&body, "content_type", f.content_type, false);
  body.append(" } ],");
  if (!f.public_link_token.empty()) AppendJsonStringMember(&body, "public_link_token", f.public_link_token, true);
  // Exactly one recipient list is written, so the members before it can end in a comma.
  if (!f.predefined_access_mode.empty()) {
    AppendQuoted(&body, "predefinedRecipients");
    body.append(": [");
    AppendQuoted(&body, f.predefined_access_mode);
  } else {
    AppendQuoted(&body, "recipients");
    body.append(": [");
    AppendQuoted(&body, "PARCEL_PUBLIC_SHARING");
  }
  body.append("]");
  if (f.for_review) body.append(",\"can_make_comments\":true, \"review\" : {\"review_info\":{}}");
  body.append(" }");
  return body;
}

std::string PredefinedAccessMode(const std::string& default_access_mode, SourceApplication source) {
  // An empty result makes BuildParcelBody fall back to the public sharing recipient.
  if (default_access_mode.empty() || default_access_mode == "legacy" || source == 1) return std::string();
  return default_access_mode;
}

const char* ParcelUserAgent(SourceApplication source) {
  switch (source) {
    case 1: return "outlookparvue";
    case 5: return "pdfKilnxls";
    case 6: return "pdfKilnword";
    case 7: return "pdfKilnppt";
    case 8: return "outlookreply";
    case 9: return "pdfKilnoutlook";
    default: return "outlooksendaslink";
  }
}

std::string BuildInvitationBody(const std::vector<std::string>& recipients) {
  std::string list;
  for (size_t i = 0; i < recipients.size(); ++i) {
    if (i > 0) list.append(", ");
    AppendQuoted(&list, recipients[i]);
  }
  std::string body = "{ \"recipients\": [%%RECIPIENTS%%], \"canShare\": \"%%CANSHARE%%\" }";
  // "%%CANSHARE%%" first: a recipient's text cannot stand in for it.
  ReplaceFirst(&body, "%%CANSHARE%%", "false");
  // The list is already quoted and escaped, so it goes in unchanged; no recipients gives an empty
  // array.
  ReplaceFirst(&body, "%%RECIPIENTS%%", list);
  return body;
}

bool IsUsableId(std::string_view id) {
  // As URL path segments, "." and ".." would be read as steps in the path, not as names.
  return !id.empty() && id != "." && id != ".." && !HasControlCharacter(id);
}

