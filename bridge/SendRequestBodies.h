// The JSON bodies of the send API's requests, the parcel's User-Agent tag,
// ids from answers, and ids as URL path segments. Narrow strings are UTF-8; every value goes
// in as escaped JSON string contents.
#ifndef NIMBREL_BRIDGE_SENDREQUESTBODIES_H_
#define NIMBREL_BRIDGE_SENDREQUESTBODIES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "include/IServerBridge.h"
#include "runtime/uri/UrlCodec.h"  // AppendPathSegment

// The public-link request: content type "application/pdf" whatever the
// file, "is_review" as the text "true" or "false", and the asset name.
std::string BuildPublicLinkBody(std::string_view asset_name, bool for_review);

// What a parcel request for `file_name` asks: its subject and whether it is
// made for review. A review asked for a name with an extension other than
// ".pdf" (any case) is dropped and the document type becomes "NonPdf".
struct ParcelSubject {
  std::string subject;
  bool for_review = false;
  bool non_pdf = false;
};
ParcelSubject MakeParcelSubject(std::string_view file_name, bool for_review);

struct ParcelBodyFields {
  std::string subject;
  std::string asset_id;
  std::string file_name;
  uint64_t size = 0;
  std::string content_type;
  std::string public_link_token;  // left out when empty
  // Empty: "recipients": ["PARCEL_PUBLIC_SHARING"]; else
  // "predefinedRecipients": [mode].
  std::string predefined_access_mode;
  bool for_review = false;
};
std::string BuildParcelBody(const ParcelBodyFields& fields);

// The access mode that goes in as "predefinedRecipients": the default
// access mode unless it is empty or "legacy" or the source application is 1.
std::string PredefinedAccessMode(const std::string& default_access_mode, SourceApplication source);

// The parcel request's "User-Agent" tag for the source application.
const char* ParcelUserAgent(SourceApplication source);

// { "recipients": ["a", "b"], "canShare": "false" }
std::string BuildInvitationBody(const std::vector<std::string>& recipients);

// An id from a service answer that may be handed to the host and named in
// later requests: not empty, not "." or "..", no control character.
bool IsUsableId(std::string_view id);

#endif  // NIMBREL_BRIDGE_SENDREQUESTBODIES_H_
