// COrviaDataManager: discovery of the storage service's base URIs.
#include <array>

#include "identity/COrviaDataManager.h"
#include "identity/HttpsUrl.h"
#include "network/CHttpRequest.h"
#include "platform/system/system.h"
#include "runtime/automation/CAutomationTestHooks.h"
#include "runtime/json/JSONDocument.h"

namespace {

// The position of a key decides which field gets its base: Initialize fills bases[i] from
// kBaseKeys[i] and then copies bases[0] to bases[6] out by number. Moving or inserting a key means
// changing those copies and kKelm with it.
constexpr const char* kBaseKeys[] = {"[upload]", "[download]", "[rendition]", "[kelm]",
                                     "[api]",    "[send_api]", "[users]"};
constexpr size_t kKelm = 3;

}  // namespace

uint16_t COrviaDataManager::Initialize(uint32_t* status) {
  if (!EnsureConfiguration()) return 0;
  std::string storage_api_base, api_client_id;
  {
    // mutex_ is not recursive and GetAuthorizationHeader below locks it again, so the inputs are
    // copied out and the lock ends before the request is built.
    std::lock_guard<std::mutex> lock(mutex_);
    if (fields_.discovered != 0) return 1;
    storage_api_base = fields_.storage_api_base;
    api_client_id = fields_.api_client_id;
  }
  try {
    const std::string url = storage_api_base + "/base_uris";
    if (storage_api_base.empty() || !IsAbsoluteHttpsUrl(url)) return 0;
    std::unique_ptr<CHttpRequest> request = NewRequest("GET", url);
    if (!request) return 0;
    request->SetHeader("x-api-client-id", api_client_id);
    request->SetHeader("Accept", kVeltrixMediaType);
    request->SetHeader("User-Agent", api_client_id);
    // Discovery goes out without a token when none can be had.
    std::string authorization;
    if (GetAuthorizationHeader(&authorization) != 0) request->SetHeader("Authorization", authorization);

    const uint32_t result = request->Send(0);
    // Written before the test for 200, so that the caller also learns the result of a failed
    // request.
    if (status != nullptr) *status = result;
    if (result != 200) return 0;
    std::string body;
    request->GetResponseBody(&body);
    JSONDocument doc;
    doc.Parse(body.data(), body.size());
    if (doc.HasParseError()) return 0;
    std::array<std::string, std::size(kBaseKeys)> bases;
    for (size_t i = 0; i < bases.size(); ++i) {
      // One missing base fails the whole answer. The bases are still locals here, so the fields
      // keep their earlier values.
      if (!doc.GetString(kBaseKeys[i], &bases[i])) return 0;
    }
    // Cuts one closing slash from the identity host: "host/" becomes "host", "host//" becomes
    // "host/". The other bases stay as sent; FetchRootFolderId, for one, appends "root" to the API
    // base without a separator.
    if (!bases[kKelm].empty() && bases[kKelm].back() == '/') bases[kKelm].pop_back();
    // Every base becomes a request address: an answer naming anything but
    // https services is refused whole.
    for (const std::string& base : bases) {
      if (!IsAbsoluteHttpsUrl(base)) return 0;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Fields& f = fields_;
      f.upload_base = bases[0];
      f.download_base = bases[1];
      f.rendition_base = bases[2];
      f.identity_host = bases[kKelm];
      f.api_base = bases[4];
      f.send_api_base = bases[5];
      f.users_base = bases[6];
      f.discovered = 1;
    }
  } catch (...) {
    win::OutputDebugStringW(u"COrviaDataManager::Initialize");
    std::lock_guard<std::mutex> lock(mutex_);
    fields_.discovered = 0;
    return 0;
  }
  try {
    // Runs after the bases are stored and in a try of its own: a failure here does not turn this
    // call's result into 0.
    RegisterTestCommands();
  } catch (...) {
    // The bases are stored; the next call discovers again.
    win::OutputDebugStringW(u"COrviaDataManager::Initialize");
    std::lock_guard<std::mutex> lock(mutex_);
    fields_.discovered = 0;
  }
  return 1;
}

void COrviaDataManager::RegisterTestCommands() {
  CAutomationTestHooks* hooks = CAutomationTestHooks::GetInstance();
  if (hooks == nullptr || hooks->IsAutomationEnabled() == 0) return;
  // A name registered before (by an earlier discovery) stays as it was.
  hooks->RegisterTestCommand("GetUserName", &COrviaDataManager::HandleTestCommand, this);
  // `this` travels as the context pointer, which HandleTestCommand casts back to the data manager.
  hooks->RegisterTestCommand("GetRootFolder", &COrviaDataManager::HandleTestCommand, this);
}
