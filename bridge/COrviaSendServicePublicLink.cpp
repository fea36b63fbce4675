// COrviaSendService: the instant public link and the reader of its answer,
// which the invitation's completion shares.
#include <map>
#include <string>

#include "bridge/COrviaSendService.h"
#include "bridge/SendRequestBodies.h"
#include "identity/COrviaDataManager.h"
#include "network/CHttpRequest.h"
#include "platform/system/system.h"
#include "runtime/automation/CAutomationTestHooks.h"
#include "runtime/json/JSONDocument.h"
#include "runtime/util/FileUtils.h"
#include "runtime/util/TextUtils.h"

namespace {

// An answer the service means: a JSON object. The parser forgives a text
// that holds no value at all, so that alone says nothing.
bool IsJsonObject(const JSONDocument& doc) {
  std::map<std::string, std::string> strings;
  std::map<std::string, int64_t> integers;
  return !doc.HasParseError() && doc.GetObjectMembers("", &strings, &integers);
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
                                                    bool* unreadable) {
  if (request == nullptr) return kSendFailed;
  std::string body;
  request->GetResponseBody(&body);
  JSONDocument doc;
  doc.Parse(body.data(), body.size());
  uint32_t code = kSendFailed;
  std::string asset, link;
  if (result == 200) {
    if (!IsJsonObject(doc)) {
      // Success with an answer that names no asset and no link is none.
      if (unreadable != nullptr) *unreadable = true;
    } else {
      std::string link_token;
      if (!doc.GetString("[asset_id]", &asset)) asset.clear();
      if (!doc.GetString("[public_link]", &link)) link.clear();
      if (!doc.GetString("[public_link_token]", &link_token)) link_token.clear();
      if (asset_id != nullptr) *asset_id = Utf8ToWide(asset);
      if (public_link != nullptr) *public_link = Utf8ToWide(link);
      if (token != nullptr) *token = Utf8ToWide(link_token);
      code = kSendOk;
    }
  } else if (result == 403) {
    std::string error;
    if (!doc.GetString("[error][code]", &error)) error.clear();
    if (error == "UnsupportedSharingMimeType") {
      code = kSendBadArgument;
    } else if (error == "SharingRestrictions") {
      code = kSendBadArgument;
      if (COrviaDataManager* dm = COrviaDataManager::GetInstance()) dm->SetSharingRestricted(1);
    }
  }
  CAutomationTestHooks* hooks = CAutomationTestHooks::GetInstance();
  if (hooks != nullptr && hooks->IsAutomationEnabled() != 0) {
    hooks->WritePublicLinkStatus(code, link.c_str(), asset.c_str());
  }
  return code;
}

void COrviaSendService::CompleteLinkAnswer(uint32_t result, SendOperationContext* context,
                                           PublicLinkCallback callback, const char16_t* where) {
  if (callback == nullptr) return;
  std::u16string asset_id, link, token;
  uint32_t code = kSendAnswerUnreadable;
  try {
    bool unreadable = false;
    code = ParsePublicLinkResponse(result, context->request.get(), &asset_id, &link, &token, &unreadable);
    if (unreadable) code = kSendAnswerUnreadable;
  } catch (...) {
    win::OutputDebugStringW(where);
  }
  callback(code, asset_id, link, token, context->host_context);
}
