// COrviaSendService: connect, the sign-in check with the user's limits, and
// the user's e-mail and name.
#include <set>
#include <string>

#include "bridge/COrviaSendService.h"
#include "identity/COrviaDataManager.h"
#include "network/CHttpRequest.h"
#include "platform/system/system.h"
#include "runtime/automation/CAutomationTestHooks.h"
#include "runtime/json/JSONDocument.h"
#include "runtime/settings/RegistrySettings.h"
#include "runtime/util/TextUtils.h"

// Brings the user's connection up and keeps the stored limits in step with the sign-in state.
// Connect gets the authorization header, then initializes the data manager, then lets
// EnsureSignedIn decide. EnsureSignedIn asks RequestUserLimits for the limits when none are stored
// and clears them when the sign-in check fails. ParseUserLimitsResponse writes the answer into
// COrviaDataManager, the singleton through which these methods share their state. The e-mail and
// name getters read from the same object.
uint32_t COrviaSendService::Connect() {
  try {
    if (!IsNetworkAvailable()) return kSendNetworkUnavailable;
    COrviaDataManager* dm = COrviaDataManager::GetInstance();
    if (dm == nullptr) return kSendNotSignedIn;
    // Obtains or renews the token before anything else goes out.
    std::string authorization;
    if (dm->GetAuthorizationHeader(&authorization) == 0 || authorization.empty()) return kSendNotSignedIn;
    // Starts at 200, so a failed Initialize that leaves it alone gives kSendHttpFailure; a 410
    // gives kSendDiscoveryGone.
    uint32_t status = 200;
    if (dm->Initialize(&status) == 0) return status == 410 ? kSendDiscoveryGone : kSendHttpFailure;
    return EnsureSignedIn() ? kSendOk : kSendNotSignedIn;
  } catch (...) {
    win::OutputDebugStringW(u"COrviaSendService::Connect");
    return kSendFailed;
  }
}

// True needs a session, a data manager and a passed sign-in check. Without a session or a manager
// the stored limits are neither fetched nor cleared. The result of RequestUserLimits is dropped on
// purpose of the answer: a user whose limits can't be had still counts as signed in.
bool COrviaSendService::EnsureSignedIn(uint16_t* signed_in) {
  bool answer = false;
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  if (GetSession() != nullptr && dm != nullptr) {
    if (dm->CheckSignIn(nullptr) != 0) {
      // Fetched once per signed-in state; a failure leaves the record absent
      // and the next check tries again.
      if (!dm->GetLimits()) RequestUserLimits();
      answer = true;
    } else {
      ClearUserLimits(dm);
    }
  }
  CAutomationTestHooks* hooks = CAutomationTestHooks::GetInstance();
  if (hooks != nullptr && hooks->IsAutomationEnabled() != 0) {
    std::string name;
    if (dm == nullptr || dm->GetUserDisplayName(&name) == 0) name.clear();
    hooks->WriteLoginStatus(answer ? 1 : 0, answer ? 1 : 0, name);
  }
  if (signed_in != nullptr) *signed_in = answer ? 1 : 0;
  return answer;
}

uint32_t COrviaSendService::RequestUserLimits() {
  try {
    if (!IsNetworkAvailable()) return kSendNetworkUnavailable;
    COrviaDataManager* dm = COrviaDataManager::GetInstance();
    if (dm == nullptr || dm->Initialize(nullptr) == 0) return kSendFailed;
    const std::string base = dm->Snapshot().send_api_base;
    if (base.empty()) return kSendEmptyBaseUri;
    uint32_t failure = kSendOk;
    // The path is joined without a separator, so the base has to end in a slash.
    std::unique_ptr<CHttpRequest> request = NewJsonRequest("GET", base + "users/me/limits/", &failure);
    if (!request) return failure;
    request->SetBody(std::string());
    const uint32_t result = request->Send(0);
    return ParseUserLimitsResponse(result, request.get());
  } catch (...) {
    win::OutputDebugStringW(u"COrviaSendService::RequestUserLimits");
    return kSendFailed;
  }
}

// Stores nothing unless the status is 200, so after another status EnsureSignedIn still finds no
// limits and asks again.
uint32_t COrviaSendService::ParseUserLimitsResponse(uint32_t result, CHttpRequest* request) {
  if (request == nullptr) return kSendFailed;
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  if (dm == nullptr || result != 200) return kSendFailed;
  std::string body;
  request->GetResponseBody(&body);
  JSONDocument doc;
  doc.Parse(body.data(), body.size());

  // A right counts as granted when the value was read and is nonzero; a missing one becomes 0. The
  // flag is reset before each read so that no earlier answer carries over.
  uint32_t flag = 0;
  const uint8_t to_individuals = doc.GetBool("[can_send_to_individuals]", &flag) && flag != 0 ? 1 : 0;
  flag = 0;
  const uint8_t audio_video = doc.GetBool("[can_send_av]", &flag) && flag != 0 ? 1 : 0;
  // Lower-cased before insertion, so "MP4" and "mp4" end as one entry. Bytes outside A to Z stay
  // as they are.
  std::set<std::string> extensions;
  const size_t count = doc.GetArraySize("[av_extensions]");
  for (size_t i = 0; i < count; ++i) {
    std::string extension;
    // An element that is no text still adds an (empty) entry.
    if (!doc.GetString("[av_extensions][" + std::to_string(i) + "]", &extension)) extension.clear();
    for (char& c : extension) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    extensions.insert(std::move(extension));
  }
  std::string mode;
  // An absent or empty mode keeps the default set earlier, while the restrictions flag below is
  // overwritten with 0 when absent.
  if (doc.GetString("[default_access_mode]", &mode) && !mode.empty()) dm->SetDefaultAccessMode(mode);
  dm->SetUserLimits(to_individuals, audio_video, extensions);
  flag = 0;
  dm->SetSharingRestricted(doc.GetBool("[restrictions]", &flag) && flag != 0 ? 1 : 0);
  return kSendOk;
}

void COrviaSendService::ClearUserLimits(COrviaDataManager* dm) {
  if (dm != nullptr) dm->SetLimits(nullptr);
}

// Without a network the caller's string keeps its old text; past that point a false answer leaves
// it empty. The sign-in check applies when there is a session holder.
bool COrviaSendService::GetUserEmail(std::u16string* email) {
  try {
    if (!IsNetworkAvailable()) return false;
    CSignInSessionPtr* holder = GetSession();
    if (email != nullptr) email->clear();
    COrviaDataManager* dm = COrviaDataManager::GetInstance();
    if (dm == nullptr) return false;
    if (holder != nullptr && dm->CheckSignIn(nullptr) == 0) return false;
    const std::string address = dm->GetUserEmail();
    if (address.empty()) return false;
    if (email != nullptr) *email = Utf8ToWide(address);
    return true;
  } catch (...) {
    win::OutputDebugStringW(u"COrviaSendService::GetUserEmail");
    return false;
  }
}

// Unlike GetUserEmail, this makes no sign-in check and leaves the caller's string untouched on
// failure.
bool COrviaSendService::GetUserDisplayName(std::u16string* name) {
  try {
    COrviaDataManager* dm = COrviaDataManager::GetInstance();
    if (!IsNetworkAvailable() || dm == nullptr) return false;
    std::string text;
    if (dm->GetUserDisplayName(&text) == 0) return false;
    if (name != nullptr) *name = Utf8ToWide(text);
    return true;
  } catch (...) {
    win::OutputDebugStringW(u"COrviaSendService::GetUserDisplayName");
    return false;
  }
}

bool COrviaSendService::IsBlockUploadEnabled() {
  // Both values are read at the first call and kept for the life of the process, so a later change
  // shows after a restart.
  static const bool preference = IsBlockUploadPreferenceOn();
  static const bool experiment = IsBlockUploadExperimentOn();
  return preference && experiment;
}
