// COrviaSendService: parcels, and the polling of a parcel under review until
// it is ready or made again without review. An asynchronous parcel always
// ends with exactly one ParcelCallback, also when a step on the way fails.
#include <sys/stat.h>

#include <string>

#include "bridge/COrviaSendService.h"
#include "bridge/SendRequestBodies.h"
#include "bridge/SharingRefusal.h"
#include "identity/COrviaDataManager.h"
#include "network/CHttpRequest.h"
#include "platform/system/system.h"
#include "runtime/automation/CAutomationTestHooks.h"
#include "runtime/json/JSONDocument.h"
#include "runtime/settings/RegistrySettings.h"
#include "runtime/util/FileUtils.h"
#include "runtime/util/LinkCheck.h"
#include "runtime/util/TextUtils.h"

namespace {

// 0 for a file whose size cannot be read.
uint64_t FileSizeOrZero(const std::string& path) {
  struct stat info;
  // A path with an embedded null is refused because c_str() would end there and stat would measure
  // another file. Directories and other non-regular files count as 0 too.
  if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode)) {
    return 0;
  }
  return static_cast<uint64_t>(info.st_size);
}

// A value that can't be read as text becomes an empty string, so callers can't tell it from an
// empty text.
std::u16string WideString(const JSONDocument& doc, std::string_view path) {
  std::string text;
  return doc.GetString(path, &text) ? Utf8ToWide(text) : std::u16string();
}

}  // namespace

// Checks the host's pointers before StartParcel takes references to them. A null token becomes an
// empty one.
uint32_t COrviaSendService::CreateParcel(const std::u16string* asset_id, const std::u16string* file_path,
                                         std::u16string* preview_url, uint16_t async, ParcelCallback callback,
                                         void* context, uint8_t refresh_account, uint8_t for_review,
                                         const std::string& document_type, const std::u16string* public_link_token,
                                         SourceApplication source) {
  if (asset_id == nullptr || file_path == nullptr) return kSendBadArgument;
  if (async != 0 && callback == nullptr) return kSendFailed;
  return StartParcel(*asset_id, *file_path, preview_url, async != 0, callback, context, refresh_account, for_review,
                     document_type, public_link_token != nullptr ? *public_link_token : std::u16string(), source);
}

// Serves CreateParcel and also both completions, which call it for a second parcel with for_review
// 0. Those callers read a failing return as a promise that no callback will come and then make the
// call themselves, so a path that has handed the operation over must not report failure for it.
uint32_t COrviaSendService::StartParcel(const std::u16string& asset_id, const std::u16string& file_path,
                                        std::u16string* preview_url, bool async, ParcelCallback callback,
                                        void* host_context, uint8_t refresh_account, uint8_t for_review,
                                        const std::string& document_type, const std::u16string& token,
                                        SourceApplication source) {
  try {
    // No network check of its own: the service answers for itself.
    if (const uint32_t failed = PreCheck(false, refresh_account != 0)) return failed;
    COrviaDataManager* dm = COrviaDataManager::GetInstance();
    const std::string base = dm->Snapshot().send_api_base;
    if (base.empty()) return kSendEmptyBaseUri;
    uint32_t failure = kSendOk;
    std::unique_ptr<CHttpRequest> request = NewJsonRequest("POST", base + "parcels/", &failure);
    if (!request) return failure;
    request->SetHeader("User-Agent", ParcelUserAgent(source));

    const std::string path = WideToUtf8(file_path);
    const std::string name = GetFileNameFromPath(path);
    // From here on subject.for_review counts, not the argument: it goes into both the body and the
    // operation, and the two must agree for the completion to take the right path.
    const ParcelSubject subject = MakeParcelSubject(name, for_review != 0);
    ParcelBodyFields fields;
    fields.subject = subject.subject;
    fields.asset_id = WideToUtf8(asset_id);
    fields.file_name = name;
    // An unreadable file doesn't stop the parcel; it is announced with size 0.
    fields.size = FileSizeOrZero(path);
    fields.content_type = GetMimeTypeForPath(path);
    // The policy governs what is sent. The operation below keeps the token regardless, so a second
    // parcel tests the policy afresh.
    if (IsInstantLinkAllowedByPolicy()) fields.public_link_token = WideToUtf8(token);
    fields.predefined_access_mode = PredefinedAccessMode(dm->GetDefaultAccessMode(), source);
    fields.for_review = subject.for_review;
    request->SetBody(BuildParcelBody(fields));

    if (async) {
      std::unique_ptr<SendOperationContext> operation = NewContext(kSendCreateParcel);
      if (!operation) return kSendFailed;
      operation->wide_asset_id = asset_id;
      operation->parcel_callback = callback;
      operation->host_context = host_context;
      // Tells CompleteParcel that the first answer is final, with no polling and no further
      // parcel.
      operation->without_review = subject.for_review ? 0 : 1;
      // Comes back to the host as the callback's last argument; a non-PDF subject overrides
      // whatever the caller passed.
      operation->document_type = subject.non_pdf ? "NonPdf" : document_type;
      operation->file_path = file_path;
      operation->source_application = source;
      operation->public_link_token = token;
      operation->request = std::move(request);
      return SendAsync(std::move(operation));
    }
    const uint32_t result = request->Send(0);
    std::u16string parcel_id, state;
    // A synchronous parcel is never polled.
    return ParseParcelResponse(result, request.get(), asset_id, preview_url, &parcel_id, &state);
  } catch (...) {
    win::OutputDebugStringW(u"COrviaSendService::CreateParcel");
    return kSendFailed;
  }
}

// The output texts are written on success alone, so a filled state implies kSendOk. A 403 gets its
// code from SharingRefusalResult; other statuses but 200 fail without the body being read.
uint32_t COrviaSendService::ParseParcelResponse(uint32_t result, CHttpRequest* request, const std::u16string& asset_id,
                                                std::u16string* preview_url, std::u16string* parcel_id,
                                                std::u16string* state) {
  if (request == nullptr) return kSendFailed;
  uint32_t code = kSendFailed;
  std::u16string preview;
  if (result == 200 || result == 403) {
    std::string body;
    request->GetResponseBody(&body);
    JSONDocument doc;
    doc.Parse(body.data(), body.size());
    if (result == 403) {
      code = SharingRefusalResult(doc);
    } else {
      // The preview goes into the mail: a parcel without a safe one is of
      // no use to the host.
      std::string link;
      if (doc.GetString("[parcel][invitations][][preview_url]", &link) && IsSafeLink(link)) {
        preview = Utf8ToWide(link);
        if (preview_url != nullptr) *preview_url = preview;
        if (parcel_id != nullptr) *parcel_id = WideString(doc, "[parcel][invitations][][parcel_id]");
        if (state != nullptr) *state = WideString(doc, "[parcel][state]");
        code = kSendOk;
      }
    }
  }
  // Uses the local preview, so the hook gets the link even when the caller passed no preview_url;
  // on failure it gets an empty one.
  CAutomationTestHooks* hooks = CAutomationTestHooks::GetInstance();
  if (hooks != nullptr && hooks->IsAutomationEnabled() != 0) {
    const std::string link = WideToUtf8(preview), asset = WideToUtf8(asset_id);
    hooks->WritePublicLinkStatus(code, link.c_str(), asset.c_str());
  }
  return code;
}

// Waits out the delay on the calling thread, then sends one status request. kSendOk means that the
// next completion owes the host its callback; otherwise the caller does.
uint32_t COrviaSendService::PollParcel(const std::u16string& parcel_id, const std::u16string& asset_id,
                                       const std::u16string& file_path, ParcelCallback callback, void* context,
                                       int32_t poll_count, const std::u16string& public_link_token,
                                       SourceApplication source) {
  try {
    // A closing service ends the wait at once; its completions are dropped.
    if (!gate_->Sleep(parcel_poll_delay_)) return kSendCancelled;
    // Network and sign-in are tested here, after the wait, because either may have changed during
    // it.
    if (!IsNetworkAvailable()) return kSendNetworkUnavailable;
    COrviaDataManager* dm = COrviaDataManager::GetInstance();
    if (dm == nullptr || dm->Initialize(nullptr) == 0) return kSendFailed;
    if (GetSession() == nullptr || dm->CheckSignIn(nullptr) == 0) return kSendNotSignedIn;
    std::string url = dm->Snapshot().send_api_base;
    if (url.empty()) return kSendEmptyBaseUri;
    url += "parcels/";
    if (!AppendPathSegment(&url, WideToUtf8(parcel_id))) return kSendRequestNotBuilt;
    uint32_t failure = kSendOk;
    std::unique_ptr<CHttpRequest> request = NewJsonRequest("GET", url, &failure);
    if (!request) return failure;
    request->SetBody(std::string());

    std::unique_ptr<SendOperationContext> operation = NewContext(kSendPollParcel);
    if (!operation) return kSendFailed;
    // Carries what another poll or a second parcel needs. The document type is not among it, so
    // callbacks after polling pass an empty text or the failure reason instead.
    operation->parcel_id = parcel_id;
    operation->wide_asset_id = asset_id;
    operation->parcel_callback = callback;
    operation->host_context = context;
    operation->poll_count = poll_count;
    operation->file_path = file_path;
    operation->public_link_token = public_link_token;
    operation->source_application = source;
    operation->request = std::move(request);
    return SendAsync(std::move(operation));
  } catch (...) {
    win::OutputDebugStringW(u"COrviaSendService::PollParcel");
    return kSendFailed;
  }
}

// The state is written even when the result is kSendFailed, and CompleteParcelPoll branches on the
// state first. After a status other than 200 the outputs stay untouched, which the caller sees as
// an empty state.
uint32_t COrviaSendService::ParseParcelPollResponse(uint32_t result, CHttpRequest* request, std::u16string* state,
                                                    std::u16string* preview_url, std::string* reason) {
  if (request == nullptr || result != 200) return kSendFailed;
  std::string body;
  request->GetResponseBody(&body);
  JSONDocument doc;
  doc.Parse(body.data(), body.size());
  const std::u16string found = WideString(doc, "[parcels][][state]");
  if (state != nullptr) *state = found;
  if (reason != nullptr) {
    reason->clear();
    if (found == u"FAILED" && !doc.GetString("[parcels][][reason_for_failed_state]", reason)) reason->clear();
  }
  std::string link;
  // A missing or unfit preview is just emptied here. It turns into a failure for ACTIVE, while
  // PENDING or FAILED without a link still returns kSendOk.
  if (!doc.GetString("[parcels][][invitations][][preview_url]", &link) || !IsSafeLink(link)) link.clear();
  if (preview_url != nullptr) *preview_url = Utf8ToWide(link);
  // A parcel ready without a safe preview is of no use to the host.
  return found == u"ACTIVE" && link.empty() ? kSendFailed : kSendOk;
}

// Ends the parcel with a callback, or passes that duty on to a poll or to a second parcel. The
// callback's fourth argument is 0 for a parcel without review and 1 for one with it.
void COrviaSendService::CompleteParcel(uint32_t result, SendOperationContext* context) {
  ParcelCallback callback = context->parcel_callback;
  if (callback == nullptr) return;
  std::u16string preview, parcel_id, state;
  const uint32_t code =
      ParseParcelResponse(result, context->request.get(), context->wide_asset_id, &preview, &parcel_id, &state);
  // This test comes first so that a parcel without review ends here whatever its answer; otherwise
  // a refused one could start yet another.
  if (context->without_review != 0) {
    callback(code, context->wide_asset_id, preview, 0, context->host_context, &context->document_type);
    return;
  }
  if (state == u"ACTIVE") {
    callback(code, context->wide_asset_id, preview, 1, context->host_context, &context->document_type);
    return;
  }
  if (code == kSendOk && state == u"PENDING") {
    const uint32_t polled = PollParcel(parcel_id, context->wide_asset_id, context->file_path, callback,
                                       context->host_context, 0, context->public_link_token,
                                       context->source_application);
    // A started poll has taken over the callback, so calling it here as well would report the
    // parcel twice. Once the gate is closed the host is not called.
    if (polled != kSendOk && !gate_->IsClosed()) {
      callback(polled, context->wide_asset_id, preview, 1, context->host_context, &context->document_type);
    }
    return;
  }
  // Refused, or in a state of no use: once more, without review.
  std::string no_type;
  const uint32_t again = StartParcel(context->wide_asset_id, context->file_path, nullptr, true, callback,
                                     context->host_context, 0, 0, no_type, context->public_link_token,
                                     context->source_application);
  if (again != kSendOk && !gate_->IsClosed()) {
    callback(again, context->wide_asset_id, preview, 0, context->host_context, &no_type);
  }
}

// Handles one poll's answer. PENDING polls again while polls remain, ACTIVE reports, FAILED or a
// used-up count starts a parcel without review, and the rest ends in an error.
void COrviaSendService::CompleteParcelPoll(uint32_t result, SendOperationContext* context) {
  ParcelCallback callback = context->parcel_callback;
  if (callback == nullptr) return;
  std::u16string state, preview;
  std::string reason;
  const uint32_t code = ParseParcelPollResponse(result, context->request.get(), &state, &preview, &reason);
  // Counting starts at 0, so a limit of 2 would allow polls 0, 1 and 2; PENDING at poll 2 falls
  // through to the parcel without review.
  if (state == u"PENDING" && context->poll_count < kLastParcelPoll) {
    const uint32_t polled = PollParcel(context->parcel_id, context->wide_asset_id, context->file_path, callback,
                                       context->host_context, context->poll_count + 1, context->public_link_token,
                                       context->source_application);
    if (polled != kSendOk && !gate_->IsClosed()) {
      std::string no_type;
      callback(polled, context->wide_asset_id, preview, 1, context->host_context, &no_type);
    }
    return;
  }
  // Ready, also at the last poll.
  if (state == u"ACTIVE") {
    std::string no_type;
    // The code can be kSendFailed here, when the parcel is ready but its preview is missing or
    // unfit. No second parcel is tried then.
    callback(code, context->wide_asset_id, preview, 1, context->host_context, &no_type);
    return;
  }
  // At the last poll this also takes in error answers and unknown states. The reason is then
  // empty, as it is read for FAILED alone.
  if (state == u"FAILED" || context->poll_count >= kLastParcelPoll) {
    // The failure's reason reaches the host as the document type.
    const uint32_t again = StartParcel(context->wide_asset_id, context->file_path, nullptr, true, callback,
                                       context->host_context, 0, 0, reason, context->public_link_token,
                                       context->source_application);
    if (again != kSendOk && !gate_->IsClosed()) {
      // The pointer leads to a local string, so the host may use it during the call but must copy
      // what it keeps.
      callback(again, context->wide_asset_id, preview, 0, context->host_context, &reason);
    }
    return;
  }
  // An error answer, or a state of no meaning: the end of the polling.
  std::string no_type;
  // A 200 with an unknown state parses as kSendOk; it is turned into kSendFailed so that the host
  // doesn't take it for a ready parcel.
  callback(code != kSendOk ? code : kSendFailed, context->wide_asset_id, preview, 1, context->host_context, &no_type);
}
