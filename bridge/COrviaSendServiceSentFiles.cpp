// COrviaSendService: the user's sent-files page, opened in the browser
// through a one-time address of the send API, and the messaging request.
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "bridge/COrviaSendService.h"
#include "identity/COrviaDataManager.h"
#include "identity/HttpsUrl.h"
#include "network/CHttpRequest.h"
#include "platform/shell/shell.h"
#include "platform/system/system.h"
#include "runtime/json/JSONDocument.h"
#include "runtime/settings/RegistrySettings.h"
#include "runtime/util/JsonText.h"
#include "runtime/util/LinkCheck.h"

uint32_t COrviaSendService::OpenSentFilesPage() {
  uint32_t result = kSendFailed;
  try {
    if ((result = PreCheck(true, false)) != kSendOk) return result;
    result = kSendFailed;
    const std::string base = COrviaDataManager::GetInstance()->Snapshot().send_api_base;
    if (base.empty()) return kSendEmptyBaseUri;
    uint32_t failure = kSendOk;
    std::unique_ptr<CHttpRequest> request = NewJsonRequest("POST", base + "parvue/jump_to_browser_url", &failure);
    if (!request) return failure;
    std::string body = "{ ";
    AppendJsonStringMember(&body, "url", "/sentfiles", false);
    body += " }";
    request->SetBody(body);
    if (request->Send(0) == 200) result = OpenJumpToBrowserUrl(request.get());
    return result;
  } catch (...) {
    win::OutputDebugStringW(u"COrviaSendService::OpenSentFilesPage");
    return result;
  }
}

uint32_t COrviaSendService::OpenJumpToBrowserUrl(CHttpRequest* request) {
  try {
    if (request == nullptr) return kSendFailed;
    std::string body;
    request->GetResponseBody(&body);
    JSONDocument doc;
    doc.Parse(body.data(), body.size());
    std::string uri;
    if (doc.HasParseError() || !doc.GetString("[uri]", &uri)) return kSendFailed;
    // The browser gets only a web page of the service's kind: never a file,
    // a script or a program.
    if (!IsSafeLink(uri)) return kSendFailed;
    const win::HINSTANCE shell =
        win::ShellExecuteA(nullptr, "open", uri.c_str(), nullptr, nullptr, win::SW_SHOWNORMAL);
    return reinterpret_cast<uintptr_t>(shell) > 32 ? kSendOk : kSendFailed;
  } catch (...) {
    win::OutputDebugStringW(u"COrviaSendService::OpenJumpToBrowserUrl");
    return kSendFailed;
  }
}

bool COrviaSendService::SendMessagingRequest(const std::string& path) {
  try {
    if (!IsNetworkAvailable()) return false;
    std::string url;
    if (!ReadRegistryUtf8Or(u"Pellwick", u"tMessagingServiceURL", "", &url) || !IsAbsoluteHttpsUrl(url)) {
      return false;
    }
    // Whatever the path holds, it follows the base's own path: it cannot
    // name another host.
    if (url.back() != '/') url += '/';
    url += path;
    if (!IsAbsoluteHttpsUrl(url)) return false;
    std::unique_ptr<CHttpRequest> request(new (std::nothrow) CHttpRequest());
    if (!request || !request->GetRequest()) return false;
    request->SetURL(url);
    request->SetMethod("GET");
    request->Send(0);
    return true;
  } catch (...) {
    win::OutputDebugStringW(u"COrviaSendService::SendMessagingRequest");
    return false;
  }
}
