// COrviaDataManager: the access token, its renewal by the refresh and device
// grants (single sign-on is in COrviaDataManagerSignOn.cpp), the user-change
// check and the credential reset.
#include "identity/COrviaDataManager.h"
#include "identity/KelmLibraryBinding.h"
#include "identity/ShareIdentity.h"
#include "identity/StoredAccounts.h"
#include "identity/TokenEndpoint.h"
#include "network/CHttpRequest.h"
#include "platform/system/system.h"
#include "runtime/automation/CAutomationTestHooks.h"

namespace {

constexpr int64_t kAccessTokenMarginMs = TokenAnswer::kAccessTokenMarginMs;
// A renewal token needs a minute left, six times the margin of the access token, before a grant is
// tried with it.
constexpr int64_t kRenewalTokenMarginMs = 60000;

bool AutomationOn() {
  CAutomationTestHooks* hooks = CAutomationTestHooks::GetInstance();
  return hooks != nullptr && hooks->IsAutomationEnabled() != 0;
}

// Due when the expiry lies less than `margin` ahead of now.
bool Due(int64_t now, int64_t expiry, int64_t margin) { return TokenAnswer::ExpiryAfter(now, margin) > expiry; }

// The decimal text in which expiries go to StoredAccounts; TokenAnswer::ParseExpiryText turns the
// stored text back into a number.
std::string ExpiryText(int64_t ms) { return std::to_string(static_cast<long long>(ms)); }

}  // namespace

std::string COrviaDataManager::TokenUrl() const {
  // Locks mutex_, so a caller must not hold it. The host is read afresh for each grant, and a
  // migration signal that empties it stops the next one.
  std::lock_guard<std::mutex> lock(mutex_);
  return TokenEndpointUrl(fields_.identity_host);
}

// A plain look at the fields: unlike IsAccessTokenExpired it neither checks the desktop user nor
// loads the stored account, so it fits the second look under the renewal lock.
bool COrviaDataManager::HoldsValidAccessToken(std::string* token) const {
  const int64_t now = Now();
  std::lock_guard<std::mutex> lock(mutex_);
  // With an expiry of 100000 the token still counts at 90000, when exactly 10000 ms are left, and
  // is due from 90001 on. Token and expiry are read under one lock, so they belong together.
  if (fields_.access_token.empty() || Due(now, fields_.access_token_expiry, kAccessTokenMarginMs)) return false;
  if (token != nullptr) *token = fields_.access_token;
  return true;
}

COrviaDataManager::GrantOutcome COrviaDataManager::PostGrant(TokenAnswer::Grant grant, const std::string& form,
                                                             const std::string& held_refresh_token,
                                                             TokenAnswer* answer) {
  const std::string url = TokenUrl();
  if (url.empty()) return GrantOutcome::kNotSent;
  std::unique_ptr<CHttpRequest> request = NewRequest("POST", url);
  if (!request) return GrantOutcome::kNotSent;
  request->SetHeader("Content-Type", kFormContentType);
  request->SetBody(form);
  // A result other than 200 is kRefused, whether the service declined or the request failed;
  // kNotSent is kept for the cases where nothing went out.
  if (request->Send(0) != 200) return GrantOutcome::kRefused;
  std::string body;
  request->GetResponseBody(&body);
  // No field changes here. `answer` may be used after kGranted alone, and the caller commits it.
  // held_refresh_token goes just to Read; what is sent is already in `form`.
  if (body.empty() || !answer->Read(grant, body, Now(), held_refresh_token)) return GrantOutcome::kRefused;
  return GrantOutcome::kGranted;
}

// Must follow CommitTokenAnswer, because it copies the new tokens out of the fields. They are
// copied first so that the stored account is written without mutex_.
void COrviaDataManager::FinishGrant(bool from_store, bool always_signed_in) {
  std::string access, access_expiry, refresh, refresh_expiry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    access = fields_.access_token;
    access_expiry = ExpiryText(fields_.access_token_expiry);
    refresh = fields_.refresh_token;
    refresh_expiry = ExpiryText(fields_.refresh_token_expiry);
  }
  StoredAccounts accounts;
  try {
    // The token is marked as stored when the account took it. After a refused or failed write the
    // mark stays off, and CheckSignIn does not read a differing stored token as a renewal
    // elsewhere.
    if (accounts.UpdateTokens(access.c_str(), access_expiry.c_str(), refresh.c_str(), refresh_expiry.c_str())) {
      MarkAccessTokenStored(access);
    }
  } catch (...) {
    // The tokens are held; the stored account keeps its older ones.
    win::OutputDebugStringW(u"COrviaDataManager::FinishGrant");
  }
  // With both flags false, a refresh by a token that was already held, the signed-in flag and the
  // user e-mail stay as they are.
  if (from_store || always_signed_in) SetSignedIn(1);
  WriteShareIdentityFromFields();
  if (from_store || always_signed_in) {
    std::string email;
    try {
      email = accounts.GetEmail();
    } catch (...) {
      email.clear();
    }
    // An account without an e-mail does not wipe the one held.
    if (!email.empty()) SetUserEmail(email);
  }
}

uint16_t COrviaDataManager::GetAccessToken(std::string* token) {
  // Without the configuration no renewal can be right, and the user id is
  // unknown: fail, and change nothing.
  if (!EnsureConfiguration()) return 0;
  // The common path takes no renewal lock, so a valid token is handed out while another thread
  // renews.
  if (IsAccessTokenExpired() == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (token != nullptr) *token = fields_.access_token;
    return 1;
  }
  std::lock_guard<std::recursive_mutex> renewal(renewal_mutex_);
  // Another thread may have renewed it while this one waited.
  std::string renewed;
  if (HoldsValidAccessToken(&renewed)) {
    if (token != nullptr) *token = renewed;
    return 1;
  }
  {
    // Emptying the refresh token makes RefreshAccessToken read the stored one, which may be newer
    // than the one held. An expiry of 0 makes the next IsAccessTokenExpired look in the stored
    // account again. The device token stays, since the device grant may need it next.
    std::lock_guard<std::mutex> lock(mutex_);
    fields_.access_token.clear();
    fields_.access_token_stored = false;
    fields_.root_folder_id.clear();
    fields_.upload_folder_id.clear();
    fields_.refresh_token.clear();
    fields_.access_token_expiry = 0;
    fields_.refresh_token_expiry = 0;
  }
  // RefreshAccessToken may itself turn to the device grant; single sign-on comes last. If both
  // fail, the fields stay emptied and `token` is untouched.
  if (RefreshAccessToken() == 0 && SignInWithIdentityLibrary() == 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (token != nullptr) *token = fields_.access_token;
  return 1;
}

uint16_t COrviaDataManager::GetAuthorizationHeader(std::string* header) {
  std::string token;
  // Another thread may drop the token between the expiry check and the copy; the test for empty
  // keeps a bare "Bearer " from being sent.
  if (GetAccessToken(&token) == 0 || token.empty()) return 0;
  if (header != nullptr) *header = "Bearer " + token;
  return 1;
}

// More than a query: it may reset the credentials, load the stored token into the fields and mark
// the user as signed in. It must be called without mutex_.
uint16_t COrviaDataManager::IsAccessTokenExpired() {
  KelmLibraryBinding& kelm = KelmLibraryBinding::Instance();
  kelm.Load(1);
  if (!AutomationOn() && kelm.IsReady() != 0) {
    std::string default_user;
    // After a reset no token is left, so the answer is 1 without a look at the expiry.
    if (GetDefaultUserId(&default_user) != 0 && ResetIfUserChanged(default_user)) return 1;
  }

  bool loaded_from_store = false;
  int64_t expiry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    expiry = fields_.access_token_expiry;
  }
  // 0 means that no expiry is known, as at the start or after ClearTokens; the stored account is
  // read in this case alone.
  if (expiry == 0) {
    std::string token, expiry_text;
    uint16_t from_store = 0;
    if (StoredAccounts().GetAccessToken(&token, &expiry_text, &from_store) && !token.empty() &&
        !expiry_text.empty()) {
      const int64_t stored_expiry = TokenAnswer::ParseExpiryText(expiry_text);
      std::lock_guard<std::mutex> lock(mutex_);
      // A renewal that committed meanwhile wins over the stored token.
      if (fields_.access_token_expiry == 0) {
        fields_.access_token = token;
        fields_.access_token_expiry = stored_expiry;
        fields_.access_token_stored = true;
        loaded_from_store = from_store != 0;
      }
    }
  }

  {
    const int64_t now = Now();
    std::lock_guard<std::mutex> lock(mutex_);
    // Judges the field, not the stored copy. An expiry still at 0, with nothing stored, is long
    // past and so due; a stored token that has run out is due as well.
    if (Due(now, fields_.access_token_expiry, kAccessTokenMarginMs)) return 1;
  }
  // Reached with a valid token alone, so an expired stored token does not mark the user as signed
  // in.
  if (loaded_from_store) {
    SetSignedIn(1);
    std::string email;
    try {
      email = StoredAccounts().GetEmail();
    } catch (...) {
      email.clear();
    }
    if (!email.empty()) SetUserEmail(email);
  }
  return 0;
}

uint16_t COrviaDataManager::RefreshAccessToken() {
  std::lock_guard<std::recursive_mutex> renewal(renewal_mutex_);
  // No identity service (a migration dropped it): fail before touching
  // anything, stored account included.
  if (TokenUrl().empty()) return 0;
  bool from_store = false;
  std::string refresh_token;
  int64_t refresh_expiry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refresh_token = fields_.refresh_token;
    refresh_expiry = fields_.refresh_token_expiry;
  }
  if (refresh_token.empty()) {
    std::string token, expiry_text;
    uint16_t store = 0;
    if (StoredAccounts().GetRefreshToken(&token, &expiry_text, &store) && !token.empty() && !expiry_text.empty()) {
      refresh_token = token;
      refresh_expiry = TokenAnswer::ParseExpiryText(expiry_text);
      from_store = store != 0;
      // Written to the fields before the choice of grant: RequestDeviceGrant reads the held
      // refresh token from there.
      std::lock_guard<std::mutex> lock(mutex_);
      fields_.refresh_token = refresh_token;
      fields_.refresh_token_expiry = refresh_expiry;
    }
  }
  // With an expiry of 1000000 the refresh grant is used up to 940000 and the device grant from
  // 940001 on. A missing refresh token normally has expiry 0 and so goes to the device grant too.
  if (Due(Now(), refresh_expiry, kRenewalTokenMarginMs)) return RequestDeviceGrant();
  if (refresh_token.empty()) return 0;

  std::string client_id, client_secret;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client_id = fields_.identity_client_id;
    client_secret = fields_.identity_client_secret;
  }
  if (client_secret.empty()) return 0;
  TokenAnswer answer;
  // A refused refresh ends the call with 0 and does not go on to the device grant; GetAccessToken
  // then tries single sign-on.
  if (PostGrant(TokenAnswer::kRefreshGrant, RefreshTokenForm(client_id, client_secret, refresh_token), refresh_token,
                &answer) != GrantOutcome::kGranted) {
    return 0;
  }
  CommitTokenAnswer(answer);
  FinishGrant(from_store, false);
  return 1;
}

uint16_t COrviaDataManager::RequestDeviceGrant() {
  std::lock_guard<std::recursive_mutex> renewal(renewal_mutex_);
  if (TokenUrl().empty()) return 0;
  std::string device_token, device_id;
  int64_t device_expiry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    device_token = fields_.device_token;
    device_id = fields_.device_id;
    device_expiry = fields_.device_token_expiry;
  }
  if (device_token.empty()) {
    std::string token, expiry_text, id;
    // Token, expiry and device id are taken together or not at all, because the grant sends the id
    // along with the token it belongs to.
    if (StoredAccounts().GetDeviceCredentials(&token, &expiry_text, &id) && !token.empty() && !expiry_text.empty() &&
        !id.empty()) {
      device_token = token;
      device_expiry = TokenAnswer::ParseExpiryText(expiry_text);
      device_id = id;
      std::lock_guard<std::mutex> lock(mutex_);
      fields_.device_token = device_token;
      fields_.device_token_expiry = device_expiry;
      fields_.device_id = device_id;
    }
  }
  if (device_token.empty() || Due(Now(), device_expiry, kRenewalTokenMarginMs)) return 0;

  std::string client_id, client_secret, held_refresh;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client_id = fields_.identity_client_id;
    client_secret = fields_.identity_client_secret;
    held_refresh = fields_.refresh_token;
  }
  if (client_secret.empty()) return 0;
  TokenAnswer answer;
  if (PostGrant(TokenAnswer::kDeviceGrant, DeviceForm(device_id, client_id, client_secret, device_token),
                held_refresh, &answer) != GrantOutcome::kGranted) {
    return 0;
  }
  CommitTokenAnswer(answer);
  // Passes always_signed_in, so that a device grant marks the user as signed in even when its
  // token was already held in memory.
  FinishGrant(false, true);
  return 1;
}

uint16_t COrviaDataManager::CheckSignIn(void* /*unused*/) {
  if (!EnsureConfiguration()) return 0;
  // Comes before the stored account is read: after a user change that account is removed, and the
  // lookup below then finds nothing instead of the former user's token.
  CheckUserChange();
  std::string stored_token, stored_expiry;
  uint16_t from_store = 0;
  if (!StoredAccounts().GetAccessToken(&stored_token, &stored_expiry, &from_store)) return 0;
  std::string token;
  uint16_t result = GetAccessToken(&token);
  if (from_store != 0 && !stored_token.empty()) {
    std::string held;
    bool held_stored = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held = fields_.access_token;
      held_stored = fields_.access_token_stored;
    }
    if (held_stored && stored_token != held) {
      // Renewed elsewhere: start again from the stored account.
      SetLimits(nullptr);
      // Leaves the stored account alone and sets the expiry to 0, so that the GetAccessToken below
      // loads the stored token and sends a grant just if that one is due.
      ClearTokens();
      result = GetAccessToken(&token);
    }
  }
  return result;
}

void COrviaDataManager::CheckUserChange() {
  if (AutomationOn()) return;
  KelmLibraryBinding& kelm = KelmLibraryBinding::Instance();
  kelm.Load(1);
  if (kelm.IsReady() == 0) return;
  std::string default_user;
  // Without a default user from the library there is nothing to compare, and the credentials stay.
  if (GetDefaultUserId(&default_user) != 0) ResetIfUserChanged(default_user);
}

bool COrviaDataManager::ResetIfUserChanged(const std::string& default_user) {
  // An unread user id is no empty one.
  if (!EnsureConfiguration() || default_user == GetUserId()) return false;
  // A sign-on in progress holds the renewal lock and sets the user id as it
  // ends: compare again once it is over, or the sign-on that just finished
  // would be wiped.
  std::lock_guard<std::recursive_mutex> renewal(renewal_mutex_);
  if (default_user == GetUserId()) return false;
  // The result is ignored: the fields are cleared whether or not the stored account could be
  // removed, so the caller must renew in both cases.
  ResetCredentials();
  return true;
}

void COrviaDataManager::ClearTokens() {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.access_token.clear();
  fields_.access_token_stored = false;
  fields_.refresh_token.clear();
  fields_.root_folder_id.clear();
  fields_.user_email.clear();
  fields_.access_token_expiry = 0;
  fields_.refresh_token_expiry = 0;
}

uint16_t COrviaDataManager::ResetCredentials() {
  std::lock_guard<std::recursive_mutex> renewal(renewal_mutex_);
  {
    // The fields are emptied before the stored account is touched, so they stay empty if the calls
    // below fail or throw.
    std::lock_guard<std::mutex> lock(mutex_);
    Fields& f = fields_;
    f.access_token.clear();
    f.access_token_stored = false;
    f.refresh_token.clear();
    f.device_token.clear();
    f.token_email.clear();
    f.display_name.clear();
    f.user_id.clear();
    f.token_user_id.clear();
    f.user_email.clear();
    f.upload_folder_id.clear();
    f.first_name.clear();
    f.access_token_expiry = 0;
    f.refresh_token_expiry = 0;
    f.device_token_expiry = 0;
  }
  try {
    // The call with nothing but nulls removes the stored account. Its result is kept in a
    // variable, so a false here does not skip the clearing of the share identity.
    const bool removed = StoredAccounts().Save(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, 0);
    const bool cleared = WriteShareIdentity(u"", u"", u"") != 0;
    return removed && cleared ? 1 : 0;
  } catch (...) {
    win::OutputDebugStringW(u"COrviaDataManager::ResetCredentials");
    return 0;
  }
}

uint16_t COrviaDataManager::GetSecondaryAccessToken(std::string* token) {
  try {
    std::string text;
    const bool ok = StoredAccounts().GetSecondaryAccessToken(&text);
    // The result tells whether the lookup worked, not whether a token came: with an empty answer
    // it is 1 and `token` keeps its old value.
    if (ok && !text.empty() && token != nullptr) *token = text;
    return ok ? 1 : 0;
  } catch (...) {
    win::OutputDebugStringW(u"COrviaDataManager::GetSecondaryAccessToken");
    return 0;
  }
}
