// COrviaDataManager: token answers, the stored account and the user's names.
#include <cstdarg>

#include "identity/COrviaDataManager.h"
#include "identity/FormatString.h"
#include "identity/ShareIdentity.h"
#include "identity/StoredAccounts.h"
#include "platform/system/system.h"
#include "runtime/util/TextUtils.h"
#include "runtime/util/TimeUtils.h"

// Milliseconds with the resolution of a second: 1700000000 s gives 1700000000000.
int64_t COrviaDataManager::SystemClock() { return GetCurrentTimeSeconds() * 1000; }

int64_t COrviaDataManager::GetTokenPayloadExpiry(const char* token) const {
  if (token == nullptr) return 0;
  return TokenAnswer::PayloadExpiry(token, Now());
}

// The access token and both expiries are always replaced, while the optional values keep what
// fields_ held when the answer lacks them. One lock covers it all, so no reader holding mutex_
// sees a new token with an old expiry.
void COrviaDataManager::CommitTokenAnswer(const TokenAnswer& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  Fields& f = fields_;
  f.access_token = answer.access_token;
  f.access_token_expiry = answer.access_token_expiry;
  // Stays false until a save succeeds and MarkAccessTokenStored confirms this very token.
  f.access_token_stored = false;
  f.refresh_token_expiry = answer.refresh_token_expiry;
  if (answer.refresh_token) f.refresh_token = *answer.refresh_token;
  if (answer.display_name) f.display_name = *answer.display_name;
  if (answer.first_name) f.first_name = *answer.first_name;
  if (answer.token_email) f.token_email = f.user_email = *answer.token_email;
  if (answer.token_user_id) f.token_user_id = *answer.token_user_id;
}

// The save ran without mutex_, so another thread may have committed a newer token meanwhile;
// comparing keeps that one from being marked as stored.
void COrviaDataManager::MarkAccessTokenStored(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fields_.access_token == token) fields_.access_token_stored = true;
}

void COrviaDataManager::WriteShareIdentityFromFields() {
  std::u16string email, full_name, first_name;
  {
    // Copied under the lock and written after it, so mutex_ is not held during WriteShareIdentity.
    std::lock_guard<std::mutex> lock(mutex_);
    email = Utf8ToWide(fields_.token_email);
    full_name = Utf8ToWide(fields_.display_name);
    first_name = Utf8ToWide(fields_.first_name);
  }
  WriteShareIdentity(email, full_name, first_name);
}

// Saves the access token, its expiry and the email in either case; the refresh token, device
// token, their expiries and the device id go along only when persist points to a non-zero value,
// and are passed as null otherwise. Returns 1 when saved, 0 on failure or exception.
uint16_t COrviaDataManager::updateTolomaCredentials(const uint16_t* persist) {
  try {
    const uint16_t keep = persist != nullptr && *persist != 0 ? 1 : 0;
    std::string access, refresh, device, device_id, email;
    char access_expiry[1024], refresh_expiry[1024], device_expiry[1024];
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const Fields& f = fields_;
      access = f.access_token;
      refresh = f.refresh_token;
      device = f.device_token;
      device_id = f.device_id;
      email = f.token_email;
      if (FormatString1024(access_expiry, "%lld", static_cast<long long>(f.access_token_expiry)) < 0 ||
          FormatString1024(refresh_expiry, "%lld", static_cast<long long>(f.refresh_token_expiry)) < 0 ||
          FormatString1024(device_expiry, "%lld", static_cast<long long>(f.device_token_expiry)) < 0) {
        return 0;
      }
    }
    const bool saved =
        StoredAccounts().Save(StoredAccounts::kRemotePlaceholder, access.c_str(), access_expiry,
                              keep ? refresh.c_str() : nullptr, keep ? refresh_expiry : nullptr,
                              keep ? device.c_str() : nullptr, keep ? device_expiry : nullptr,
                              keep ? device_id.c_str() : nullptr, email.c_str(), keep);
    if (saved) MarkAccessTokenStored(access);
    return saved ? 1 : 0;
  } catch (...) {
    win::OutputDebugStringW(u"COrviaDataManager::updateTolomaCredentials");
    return 0;
  }
}
