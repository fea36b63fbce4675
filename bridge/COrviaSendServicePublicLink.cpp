// COrviaSendService: the instant public link and the readers of its answer
// and of the invitation's, which share its form.
#include <map>
#include <string>

#include "bridge/COrviaSendService.h"
#include "bridge/SendRequestBodies.h"
#include "bridge/SharingRefusal.h"
#include "identity/COrviaDataManager.h"
#include "network/CHttpRequest.h"
#include "platform/system/system.h"
#include "runtime/automation/CAutomationTestHooks.h"
#include "runtime/json/JSONDocument.h"
#include "runtime/util/FileUtils.h"
#include "runtime/util/LinkCheck.h"
#include "runtime/util/TextUtils.h"

namespace {

// An answer the service means: a JSON object. The parser forgives a text
// that holds no value at all, so that alone says nothing.
bool IsJsonObject(const JSONDocument& doc) {
  std::map<std::string, std::string> strings;
  std::map<std::string, int64_t> integers;
  return !doc.HasParseError() && doc.GetObjectMembers("", &strings, &integers);
}

// What a public-link or invitation answer says, as read: its code by
// status (0 for 200; 4 for a 403 that refuses sharing, which may also set
// the restrictions flag; 1 otherwise) and its three texts when it is JSON.
struct LinkAnswer {
  uint32_t code = kSendFailed;
  bool json = false;
  std::string asset_id, link, token;
};

LinkAnswer ReadLinkAnswer(uint32_t result, CHttpRequest* request) {
  LinkAnswer answer;
  std::string body;
  request->GetResponseBody(&body);
  JSONDocument doc;
  doc.Parse(body.data(), body.size());
  if (result == 200) {
    answer.code = kSendOk;
    answer.json = IsJsonObject(doc);
    if (answer.json) {
      if (!doc.GetString("[asset_id]", &answer.asset_id)) answer.asset_id.clear();
      if (!doc.GetString("[public_link]", &answer.link)) answer.link.clear();
      if (!doc.GetString("[public_link_token]", &answer.token)) answer.token.clear();
    }
  } else if (result == 403) {
    answer.code = SharingRefusalResult(doc);
  }
  return answer;
}

void WriteLinkStatus(uint32_t code, const std::string& link, const std::string& asset) {
  CAutomationTestHooks* hooks = CAutomationTestHooks::GetInstance();
  if (hooks != nullptr && hooks->IsAutomationEnabled() != 0) {
    hooks->WritePublicLinkStatus(code, link.c_str(), asset.c_str());
  }
}

}  // namespace

uint32_t COrviaSendService::CreatePublicLink(std::u16string* asset_id, const std::u16string* file_path,
                                             std::u16string* public_link, uint16_t async, PublicLinkCallback callback,
                                             void* context, uint8_t refresh_account, uint8_t for_review,
                                             const std::string& /*document_type*/) {
  try {
    if (file_path == nullptr) return kSendBadArgument;
    if (async != 0 && callback == nullptr) return kSendFailed;
    if (const uint32_t failed = PreCheck(true, refresh_account != 0)) return failed;
    const std::string base = COrviaDataManager::GetInstance()->Snapshot().send_api_base;
    if (base.empty()) return kSendEmptyBaseUri;
    uint32_t failure = kSendOk;
    std::unique_ptr<CHttpRequest> request = NewJsonRequest("POST", base + "invitation/publicLink", &failure);
    if (!request) return failure;
    request->SetBody(BuildPublicLinkBody(GetFileNameFromPath(WideToUtf8(*file_path)), for_review != 0));

    if (async != 0) {
      std::unique_ptr<SendOperationContext> operation = NewContext(kSendCreatePublicLink);
      if (!operation) return kSendFailed;
      operation->public_link_callback = callback;
      operation->host_context = context;
      operation->request = std::move(request);
      return SendAsync(std::move(operation));
    }
    const uint32_t result = request->Send(0);
    std::u16string token;
    return ParsePublicLinkResponse(result, request.get(), asset_id, public_link, &token);
  } catch (...) {
    win::OutputDebugStringW(u"COrviaSendService::CreatePublicLink");
    return kSendFailed;
  }
}

uint32_t COrviaSendService::ParsePublicLinkResponse(uint32_t result, CHttpRequest* request, std::u16string* asset_id,
                                                    std::u16string* public_link, std::u16string* token,
                                                    bool* no_link) {
  if (request == nullptr) return kSendFailed;
  const LinkAnswer answer = ReadLinkAnswer(result, request);
  uint32_t code = answer.code;
  std::string asset, link;
  if (result == 200) {
    code = kSendFailed;
    // The asset is filled by the upload and the link goes into a mail: an
    // answer without both, or with either unfit, is no link at all.
    if (answer.json && IsUsableId(answer.asset_id) && IsSafeLink(answer.link)) {
      asset = answer.asset_id;
      link = answer.link;
      if (asset_id != nullptr) *asset_id = Utf8ToWide(asset);
      if (public_link != nullptr) *public_link = Utf8ToWide(link);
      if (token != nullptr) *token = Utf8ToWide(answer.token);
      code = kSendOk;
    } else if (no_link != nullptr) {
      *no_link = true;
    }
  }
  WriteLinkStatus(code, link, asset);
  return code;
}

uint32_t COrviaSendService::ParseInvitationResponse(uint32_t result, CHttpRequest* request, std::u16string* asset_id,
                                                    std::u16string* link, std::u16string* token) {
  if (request == nullptr) return kSendFailed;
  const LinkAnswer answer = ReadLinkAnswer(result, request);
  std::string asset, safe_link;
  if (result == 200) {
    // Delivered, whatever the body says; only what is fit reaches the host.
    if (IsUsableId(answer.asset_id)) asset = answer.asset_id;
    if (IsSafeLink(answer.link)) safe_link = answer.link;
    if (asset_id != nullptr) *asset_id = Utf8ToWide(asset);
    if (link != nullptr) *link = Utf8ToWide(safe_link);
    if (token != nullptr) *token = Utf8ToWide(answer.token);
  }
  WriteLinkStatus(answer.code, safe_link, asset);
  return answer.code;
}

void COrviaSendService::CompleteLinkAnswer(uint32_t result, SendOperationContext* context,
                                           PublicLinkCallback callback, const char16_t* where) {
  if (callback == nullptr) return;
  std::u16string asset_id, link, token;
  uint32_t code = kSendAnswerUnreadable;
  try {
    if (context->kind == kSendInvitation) {
      code = ParseInvitationResponse(result, context->request.get(), &asset_id, &link, &token);
    } else {
      bool no_link = false;
      code = ParsePublicLinkResponse(result, context->request.get(), &asset_id, &link, &token, &no_link);
      if (no_link) code = kSendAnswerUnreadable;
    }
  } catch (...) {
    win::OutputDebugStringW(where);
  }
  callback(code, asset_id, link, token, context->host_context);
}
