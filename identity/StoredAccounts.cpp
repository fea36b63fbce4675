/*
 * Finds, saves, updates and removes the current sign-in account, which lives in the credential
 * store or in the account cache. A lookup first puts the service host and key into the account,
 * then asks the store, and turns to the cache only when the store has nothing. Single sign-on
 * accounts go to the cache and remote ones to the store, each save clearing the other place.
 * Public writers take one process-wide mutex and call a Locked helper, while readers take no lock.
 * Exceptions end in the public methods, which report their own name and return a failure value.
 */
#include "identity/StoredAccounts.h"

#include <mutex>

#include "identity/AccountCache.h"
#include "identity/CredentialStore.h"
#include "identity/ServiceSettings.h"
#include "platform/system/system.h"
#include "runtime/base/KQException.h"
#include "runtime/uri/URI.h"
#include "runtime/util/TimeUtils.h"

// Second part of the key an account is found by, so changing this text would leave accounts
// already stored under it unfound.
const char StoredAccounts::kServiceKey[] = "FolinarHub";
const char StoredAccounts::kKindSingleSignOn[] = "SSO_BREVANT";
const char StoredAccounts::kKindRemote[] = "RMT_TOLOMA";
// Goes into the placeholder field of remote accounts; being non-empty, it lets them pass the field
// check in UpdateTokensLocked.
const char StoredAccounts::kRemotePlaceholder[] = "StoredRemoteId";

namespace {

// Save, Remove and UpdateTokens run one at a time in the process, so that a
// load-modify-write never interleaves with another.
std::mutex& WriteMutex() {
  // Built at the first call, so it is ready even for a caller that runs during static
  // initialisation.
  static std::mutex mutex;
  return mutex;
}

// A null argument becomes an empty text, which IsSet later reports as not set.
KQString TextOf(const char* utf8) { return utf8 == nullptr ? KQString() : KQString(utf8); }

bool IsSet(const StoredAccount& account, size_t field) { return account.at(field).length() > 0; }

std::string Utf8Of(const StoredAccount& account, size_t field) { return account.at(field).getUtf8(); }

KQString Now() { return KQString(std::to_string(static_cast<long long>(GetCurrentTimeSeconds())).c_str()); }

// Fields 0 and 1: the authentication URL's host[:port], any user
// information dropped, and the service key.
void FillKey(StoredAccount* account) {
  const URI uri(ServiceSettings::GetInstance().GetAuthUrl());
  std::string host;
  if (uri.GetAuthority().IsDefined()) {
    host = uri.GetAuthority().GetValue();
    // The last "@" ends the user information: in "a:b@host:8443" it is at index 3, so 4 characters
    // go and "host:8443" stays.
    if (const size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  }
  // When no account host is configured, the joined URL is just "account/wsapi/auth/v1", which has
  // no authority. Loads and saves then stop here instead of working with a key that names no host.
  if (host.empty()) throw KQException("The authentication URL names no service host.");
  account->at(StoredAccount::kServiceHost) = KQMakeUtf8StringFromText(host.data(), static_cast<int64_t>(host.size()));
  account->at(StoredAccount::kServiceKey) = KQString(StoredAccounts::kServiceKey);
}

// Callers pass a fixed method name, so neither tokens nor exception texts reach the debugger
// output.
void Report(const char16_t* where) { win::OutputDebugStringW(where); }

}  // namespace

// Needs two non-null pointers and may throw from FillKey. The flag is 0 both for a cached account
// and for none at all, so only the return value tells whether one was found. Fields 0 and 1 are
// overwritten even when nothing is found.
bool StoredAccounts::LoadImpl(StoredAccount* account, uint16_t* fromStore) {
  FillKey(account);
  if (CredentialStore::Load(account)) {
    *fromStore = 1;
    return true;
  }
  *fromStore = 0;
  return AccountCache::Instance().Load(account);
}

// The caller must hold WriteMutex. That mutex is not recursive, so the Locked helpers call each
// other and never the public methods, which would lock it again.
bool StoredAccounts::RemoveLocked() {
  StoredAccount account;
  uint16_t fromStore = 0;
  // Having nothing to remove counts as success, which lets a first sign-in pass through here.
  if (!LoadImpl(&account, &fromStore)) return true;
  // An account that came from the cache skips the store's delete and counts as gone.
  const bool gone = fromStore == 0 || CredentialStore::Remove(account);
  // Runs whatever the store's delete returned; a false result means the stored account may still
  // load.
  AccountCache::Instance().Remove(account);
  return gone;
}

// Builds the account from nothing, so the refresh and device fields stay empty. It ends up in the
// cache only, in the already serialized form.
bool StoredAccounts::SaveSingleSignOnLocked(const char* placeholder, const char* accessToken,
                                            const char* accessExpiry, const char* email) {
  StoredAccount account;
  FillKey(&account);
  account.at(StoredAccount::kEmail) = TextOf(email);
  account.at(StoredAccount::kAuthPlaceholder) = TextOf(placeholder);
  account.at(StoredAccount::kKind) = KQString(kKindSingleSignOn);
  account.at(StoredAccount::kSaveTime) = Now();
  account.at(StoredAccount::kAccessToken) = TextOf(accessToken);
  account.at(StoredAccount::kAccessExpiry) = TextOf(accessExpiry);
  account.at(StoredAccount::kRefreshToken) = KQString();
  // Encrypted before anything is let go; a stored account that cannot be
  // deleted stays the one that loads, and the cache is left alone.
  std::string text = CredentialStore::Serialize(account);
  // The store is asked first on every load, so an old account left there would hide the new one in
  // the cache.
  if (!RemoveLocked()) return false;
  // Must follow the removal, which also clears the cache and would otherwise take the new account
  // with it.
  AccountCache::Instance().StoreProtected(account, std::move(text));
  return true;
}

// Starts from an empty account, so fields not set here, such as the secondary token, are not
// carried over from an earlier one; UpdateTokensLocked does carry them over.
bool StoredAccounts::SaveRemoteLocked(const char* accessToken, const char* accessExpiry, const char* refreshToken,
                                      const char* refreshExpiry, const char* deviceToken, const char* deviceExpiry,
                                      const char* deviceId, const char* email) {
  StoredAccount account;
  FillKey(&account);
  account.at(StoredAccount::kEmail) = TextOf(email);
  account.at(StoredAccount::kAuthPlaceholder) = KQString(kRemotePlaceholder);
  account.at(StoredAccount::kKind) = KQString(kKindRemote);
  account.at(StoredAccount::kSaveTime) = Now();
  account.at(StoredAccount::kAccessToken) = TextOf(accessToken);
  account.at(StoredAccount::kAccessExpiry) = TextOf(accessExpiry);
  account.at(StoredAccount::kRefreshToken) = TextOf(refreshToken);
  account.at(StoredAccount::kRefreshExpiry) = TextOf(refreshExpiry);
  account.at(StoredAccount::kDeviceToken) = TextOf(deviceToken);
  account.at(StoredAccount::kDeviceExpiry) = TextOf(deviceExpiry);
  account.at(StoredAccount::kDeviceId) = TextOf(deviceId);
  // Replaces the stored value of the same name in one write; only then does
  // the cached account go.
  CredentialStore::Save(account);
  // Not reached when Save throws, so a failed write leaves the cached account in place.
  AccountCache::Instance().Remove(account);
  return true;
}

// A null placeholder means sign-out, while an empty one still saves. With persist non-zero the
// placeholder's text is ignored in favour of the fixed word; with persist 0 the refresh and device
// arguments are dropped.
bool StoredAccounts::Save(const char* placeholder, const char* accessToken, const char* accessExpiry,
                          const char* refreshToken, const char* refreshExpiry, const char* deviceToken,
                          const char* deviceExpiry, const char* deviceId, const char* email, uint16_t persist) {
  try {
    // Taken inside the try block, so a failure to lock also ends as false, and the mutex is
    // already released when the handler reports.
    std::lock_guard<std::mutex> lock(WriteMutex());
    if (placeholder == nullptr) return RemoveLocked();
    if (persist != 0) {
      return SaveRemoteLocked(accessToken, accessExpiry, refreshToken, refreshExpiry, deviceToken, deviceExpiry,
                              deviceId, email);
    }
    return SaveSingleSignOnLocked(placeholder, accessToken, accessExpiry, email);
  } catch (...) {
    Report(u"StoredAccounts::Save");
    return false;
  }
}

// Unlike in Save, a null placeholder does not sign out here: it is stored as an empty field, and
// UpdateTokensLocked later refuses such an account.
bool StoredAccounts::SaveSingleSignOn(const char* placeholder, const char* accessToken, const char* accessExpiry,
                                      const char* email) {
  try {
    std::lock_guard<std::mutex> lock(WriteMutex());
    return SaveSingleSignOnLocked(placeholder, accessToken, accessExpiry, email);
  } catch (...) {
    Report(u"StoredAccounts::SaveSingleSignOn");
    return false;
  }
}

bool StoredAccounts::SaveRemote(const char* accessToken, const char* accessExpiry, const char* refreshToken,
                                const char* refreshExpiry, const char* deviceToken, const char* deviceExpiry,
                                const char* deviceId, const char* email) {
  try {
    std::lock_guard<std::mutex> lock(WriteMutex());
    return SaveRemoteLocked(accessToken, accessExpiry, refreshToken, refreshExpiry, deviceToken, deviceExpiry,
                            deviceId, email);
  } catch (...) {
    Report(u"StoredAccounts::SaveRemote");
    return false;
  }
}

// True also when there was no account; false when the store's delete failed or something threw,
// for example because no service host is configured.
bool StoredAccounts::Remove() {
  try {
    std::lock_guard<std::mutex> lock(WriteMutex());
    return RemoveLocked();
  } catch (...) {
    Report(u"StoredAccounts::Remove");
    return false;
  }
}

// Takes no lock, so a load that falls between the removal and the cache write of a single sign-on
// save can find no account. After a false result the account may still have its key fields filled.
bool StoredAccounts::Load(StoredAccount* account, uint16_t* fromStore) {
  uint16_t from = 0;
  try {
    const bool found = LoadImpl(account, &from);
    // The local flag lets callers pass null when they do not care where the account came from.
    if (fromStore != nullptr) *fromStore = from;
    return found;
  } catch (...) {
    Report(u"StoredAccounts::Load");
    if (fromStore != nullptr) *fromStore = 0;
    return false;
  }
}

// True means an account was found, not that it has a token: both texts are copied even when empty.
// When none is found, the two outputs keep their old content.
bool StoredAccounts::GetAccessToken(std::string* token, std::string* expiry, uint16_t* fromStore) {
  try {
    StoredAccount account;
    uint16_t from = 0;
    const bool found = LoadImpl(&account, &from);
    if (fromStore != nullptr) *fromStore = from;
    if (!found) return false;
    *token = Utf8Of(account, StoredAccount::kAccessToken);
    *expiry = Utf8Of(account, StoredAccount::kAccessExpiry);
    return true;
  } catch (...) {
    Report(u"StoredAccounts::GetAccessToken");
    return false;
  }
}

bool StoredAccounts::GetRefreshToken(std::string* token, std::string* expiry, uint16_t* fromStore) {
  try {
    StoredAccount account;
    uint16_t from = 0;
    const bool found = LoadImpl(&account, &from);
    if (fromStore != nullptr) *fromStore = from;
    if (!found) return false;
    // An unset field leaves the caller's string as it was. A single sign-on account has no refresh
    // token, so a string holding "old" still holds "old" after a true result; clear it before the
    // call to tell the cases apart.
    if (IsSet(account, StoredAccount::kRefreshToken)) *token = Utf8Of(account, StoredAccount::kRefreshToken);
    if (IsSet(account, StoredAccount::kRefreshExpiry)) *expiry = Utf8Of(account, StoredAccount::kRefreshExpiry);
    return true;
  } catch (...) {
    Report(u"StoredAccounts::GetRefreshToken");
    return false;
  }
}

bool StoredAccounts::GetDeviceCredentials(std::string* deviceToken, std::string* deviceExpiry,
                                          std::string* deviceId) {
  // Cleared before the lookup, so an empty text after a true result means the account lacks that
  // field, and a failed lookup leaves no old values behind. The three pointers must not be null.
  deviceToken->clear();
  deviceExpiry->clear();
  deviceId->clear();
  try {
    StoredAccount account;
    uint16_t from = 0;
    if (!LoadImpl(&account, &from)) return false;
    if (IsSet(account, StoredAccount::kDeviceToken)) *deviceToken = Utf8Of(account, StoredAccount::kDeviceToken);
    if (IsSet(account, StoredAccount::kDeviceExpiry)) *deviceExpiry = Utf8Of(account, StoredAccount::kDeviceExpiry);
    if (IsSet(account, StoredAccount::kDeviceId)) *deviceId = Utf8Of(account, StoredAccount::kDeviceId);
    return true;
  } catch (...) {
    Report(u"StoredAccounts::GetDeviceCredentials");
    return false;
  }
}

// An empty result covers three cases: no account, a failed lookup, and an account without an
// e-mail.
std::string StoredAccounts::GetEmail() {
  try {
    StoredAccount account;
    uint16_t from = 0;
    if (!LoadImpl(&account, &from)) return std::string();
    return Utf8Of(account, StoredAccount::kEmail);
  } catch (...) {
    Report(u"StoredAccounts::GetEmail");
    return std::string();
  }
}

bool StoredAccounts::GetSecondaryAccessToken(std::string* token) {
  try {
    StoredAccount account;
    // Asks the store directly instead of going through LoadImpl, so a cached account is never
    // consulted.
    FillKey(&account);
    if (!CredentialStore::Load(&account)) return true;
    // The token is handed out only when its expiry is set too, although the expiry itself is not
    // returned.
    if (!IsSet(account, StoredAccount::kSecondaryAccessToken) ||
        !IsSet(account, StoredAccount::kSecondaryAccessExpiry)) {
      return false;
    }
    *token = Utf8Of(account, StoredAccount::kSecondaryAccessToken);
    return true;
  } catch (...) {
    Report(u"StoredAccounts::GetSecondaryAccessToken");
    return false;
  }
}

// Changes an existing account and never creates one. The caller holds WriteMutex, so the account
// loaded here cannot be replaced by another writer of this process before it is written back.
bool StoredAccounts::UpdateTokensLocked(const char* accessToken, const char* accessExpiry, const char* refreshToken,
                                        const char* refreshExpiry) {
  StoredAccount account;
  uint16_t fromStore = 0;
  if (!LoadImpl(&account, &fromStore)) return false;
  if (!IsSet(account, StoredAccount::kEmail) || !IsSet(account, StoredAccount::kAuthPlaceholder) ||
      !IsSet(account, StoredAccount::kKind)) {
    return false;
  }
  const bool hasAccess = IsSet(account, StoredAccount::kAccessToken) && IsSet(account, StoredAccount::kAccessExpiry);
  if (fromStore != 0) {
    const bool hasSecondary =
        IsSet(account, StoredAccount::kSecondaryAccessToken) && IsSet(account, StoredAccount::kSecondaryAccessExpiry);
    // A stored account may hold only the secondary pair: with fields 7 and 8 set and 9 and 10
    // empty it passes and gains its access token here. The same fields in a cached account are
    // refused below.
    if (!hasSecondary && !hasAccess) return false;
    account.at(StoredAccount::kAccessToken) = TextOf(accessToken);
    account.at(StoredAccount::kAccessExpiry) = TextOf(accessExpiry);
    // A null refresh token or expiry replaces the old one with an empty text. Device and secondary
    // fields keep what was loaded.
    account.at(StoredAccount::kRefreshToken) = TextOf(refreshToken);
    account.at(StoredAccount::kRefreshExpiry) = TextOf(refreshExpiry);
    account.at(StoredAccount::kSaveTime) = Now();
    // Overwrites the old record in one write: a failure keeps it.
    CredentialStore::Save(account);
    AccountCache::Instance().Remove(account);
    return true;
  }
  if (!hasAccess) return false;
  // The refresh arguments are not used for a cached account; its refresh fields stay as loaded.
  account.at(StoredAccount::kAccessToken) = TextOf(accessToken);
  account.at(StoredAccount::kAccessExpiry) = TextOf(accessExpiry);
  account.at(StoredAccount::kSaveTime) = Now();
  AccountCache::Instance().Store(account);
  return true;
}

bool StoredAccounts::UpdateTokens(const char* accessToken, const char* accessExpiry, const char* refreshToken,
                                  const char* refreshExpiry) {
  // Tested before locking. Saving an empty token or expiry would leave the access pair incomplete,
  // and a later update of a cached account would then be refused. The refresh arguments may be
  // null or empty.
  if (accessToken == nullptr || *accessToken == '\0' || accessExpiry == nullptr || *accessExpiry == '\0') {
    return false;
  }
  try {
    std::lock_guard<std::mutex> lock(WriteMutex());
    return UpdateTokensLocked(accessToken, accessExpiry, refreshToken, refreshExpiry);
  } catch (...) {
    Report(u"StoredAccounts::UpdateTokens");
    return false;
  }
}
