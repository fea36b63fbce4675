/*
 * Keeps the client's configuration, session values and base addresses in one process-wide
 * instance. The constructor reads the configuration from the registry, and EnsureConfiguration
 * repeats the read as long as it has not succeeded. mutex_ guards the fields and the migration
 * observer; configuration_mutex_ admits one registry read at a time and is taken before mutex_,
 * never after it. A response header that reports a completed migration clears the base addresses
 * and then calls the observer.
 */
#include "identity/COrviaDataManager.h"

#include "identity/KelmLibraryBinding.h"
#include "network/CHttpRequest.h"
#include "network/CHttpRequestManager.h"
#include "platform/system/system.h"
#include "platform/text/utf.h"
#include "runtime/bindings/QIRBinding.h"
#include "runtime/settings/RegistrySettings.h"
#include "runtime/util/TextUtils.h"

const char kDefaultApiClientId[] = "Iwazvwj_Dfzbm_N_90.7.77272";
const char kDefaultLocale[] = "en_us";
const char kDefaultIdentityClientId[] = "BrevantFolinar9";
const char kVeltrixMediaType[] = "application/vnd.brevant.veltrix+json;version=1";
const char kVeltrixContentType[] = "application/vnd.brevant.veltrix+json;version=1; charset=utf-8";

namespace {
const char kMigrationInfoHeader[] = "x-zrl-migration-info";
}  // namespace

// Holds the instance as a function-local static: made on first use,
// destroyed at exit; a throwing constructor leaves it unmade for a retry.
struct DataManagerStorage {
  COrviaDataManager instance;
};

COrviaDataManager* COrviaDataManager::GetInstance() {
  // Threads that arrive during the first call wait until the constructor has finished.
  static DataManagerStorage storage;
  return &storage.instance;
}

COrviaDataManager::COrviaDataManager() {
  // The core library serves the XML parser of the default-user answer; the
  // program goes on without it when it cannot be attached.
  try {
    QIRClientAttach(0, 0, 0, 0);
  } catch (...) {
    win::OutputDebugStringW(u"COrviaDataManager::COrviaDataManager");
  }
  {
    std::lock_guard<std::mutex> configuring(configuration_mutex_);
    // A failed read does not fail construction: configured_ stays false and EnsureConfiguration
    // tries again.
    configured_.store(ReadConfiguration(), std::memory_order_release);
  }
  fields_.api_client_id = kDefaultApiClientId;
  // Last, so that nothing after it can throw and leave the request manager
  // pointing at an instance that was never made; before any request of ours.
  CHttpRequestManager::SetResponseHeaderObserver(
      kMigrationInfoHeader, [this](uint32_t result, const std::string& value) { OnMigrationInfo(&result, value); });
}

COrviaDataManager::~COrviaDataManager() {
  // The registered callback holds `this`, so it is replaced by an empty one before the members are
  // destroyed.
  CHttpRequestManager::SetResponseHeaderObserver(std::string(), nullptr);
  KelmLibraryBinding::Instance().Unload();
  QIRClientDetach();
}

namespace {

// A value counts only when it reads and is non-empty; false, with a line
// that names the store, when the store cannot be read at all.
bool ReadText(const char16_t* section, const char16_t* name, const std::string& fallback, std::string* out) {
  int32_t error = 0;
  if (ReadRegistryUtf8Or(section, name, fallback, out, &error)) {
    // An empty stored value counts as absent: an empty "tClientID" still yields
    // kDefaultIdentityClientId.
    if (out->empty()) *out = fallback;
    return true;
  }
  const std::u16string line = u"COrviaDataManager::ReadConfiguration: cannot read HKEY_CURRENT_USER\\" +
                              std::u16string(kSettingsRoot) + section + u" (error " +
                              nimbrel::text::Utf8ToUtf16(std::to_string(error)) + u")";
  win::OutputDebugStringW(line.c_str());
  return false;
}

constexpr uint32_t kDefaultMaxRequestTextLength = 1024;

// "Pellwick" "iMaxRequestTextLength"; absent or 0 gives the default.
size_t MaxRequestTextLength() {
  uint32_t bytes = 0;
  return ReadRegistryDword(u"Pellwick", u"iMaxRequestTextLength", bytes) && bytes != 0 ? bytes
                                                                                         : kDefaultMaxRequestTextLength;
}

}  // namespace

// The limit is inclusive and counts bytes, not characters, so UTF-8 text outside ASCII reaches it
// sooner. It is read from the registry at each call, so a changed setting applies to the next
// check.
bool IsRequestText(std::string_view text) {
  return text.size() <= MaxRequestTextLength() && !HasControlCharacter(text);
}

// Each failure, thrown or not, comes back as nullptr, so callers have one result to test and no
// exception to catch.
std::unique_ptr<CHttpRequest> COrviaDataManager::NewRequest(const std::string& method, const std::string& url) {
  try {
    auto request = std::make_unique<CHttpRequest>();
    if (!request->GetRequest()) return nullptr;
    request->SetURL(url);
    request->SetMethod(method);
    return request;
  } catch (...) {
    return nullptr;
  }
}

bool COrviaDataManager::ReadConfiguration() {
  // The endpoint defaults and the client secret are issued with the product,
  // not built in: an empty default makes their users fail until configured.
  // The first value that cannot be read ends the read: the others would
  // wait out the same lock.
  std::string storage_api_base, identity_host, client_id, client_secret, user_id;
  if (!ReadText(u"Pellwick", u"tMasterURL", "", &storage_api_base) ||
      !ReadText(u"Kelm", u"tMasterURL", "", &identity_host) ||
      !ReadText(u"Kelm", u"tClientID", kDefaultIdentityClientId, &client_id) ||
      !ReadText(u"Kelm", u"tClientSecret", "", &client_secret) || !ReadText(u"Kelm", u"tClientGUID", "", &user_id)) {
    return false;
  }
  // The registry was read into locals without holding mutex_, so getters did not wait for it. All
  // five values are published under one lock; a failed read has returned earlier and left the
  // fields as they were.
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.storage_api_base = std::move(storage_api_base);
  fields_.identity_host = std::move(identity_host);
  fields_.identity_client_id = std::move(client_id);
  fields_.identity_client_secret = std::move(client_secret);
  fields_.user_id = std::move(user_id);
  return true;
}

// Once configured, callers pass on the atomic load alone. Its acquire order pairs with the release
// store made after the fields are written.
bool COrviaDataManager::EnsureConfiguration() {
  if (configured_.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> configuring(configuration_mutex_);
  // Another thread may have completed the read while this one waited for the lock. If that read
  // failed, this thread makes its own attempt.
  if (configured_.load(std::memory_order_acquire)) return true;
  const bool read = ReadConfiguration();
  configured_.store(read, std::memory_order_release);
  return read;
}

// Use this when several fields must belong together: separate getter calls can straddle a
// DropBaseUris and mix old and new values.
COrviaDataManager::Fields COrviaDataManager::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fields_;
}

// Each getter returns by value, so the copy is made while the lock is held; a reference would be
// read after its release.
#define NIMBREL_FIELD_ACCESSORS(Type, Name, field)    \
  Type COrviaDataManager::Get##Name() const {         \
    std::lock_guard<std::mutex> lock(mutex_);         \
    return fields_.field;                             \
  }

NIMBREL_FIELD_ACCESSORS(uint16_t, SignedIn, signed_in)
NIMBREL_FIELD_ACCESSORS(std::string, StorageApiBase, storage_api_base)
NIMBREL_FIELD_ACCESSORS(std::string, IdentityHost, identity_host)
NIMBREL_FIELD_ACCESSORS(std::string, IdentityClientId, identity_client_id)
NIMBREL_FIELD_ACCESSORS(std::string, UserId, user_id)
NIMBREL_FIELD_ACCESSORS(std::string, Locale, locale)
NIMBREL_FIELD_ACCESSORS(std::string, ApiClientId, api_client_id)
NIMBREL_FIELD_ACCESSORS(std::string, UploadFolderName, upload_folder_name)
NIMBREL_FIELD_ACCESSORS(uint16_t, SharingRestricted, sharing_restricted)
NIMBREL_FIELD_ACCESSORS(std::string, DefaultAccessMode, default_access_mode)
NIMBREL_FIELD_ACCESSORS(std::string, UserEmail, user_email)
NIMBREL_FIELD_ACCESSORS(std::shared_ptr<const UserLimits>, Limits, limits)
#undef NIMBREL_FIELD_ACCESSORS

void COrviaDataManager::SetSignedIn(uint16_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.signed_in = value;
}

bool COrviaDataManager::SetLocale(const std::string& locale) {
  // Checked before locking, because the check reads the registry. A refused text leaves the
  // current locale in place, while an accepted empty one restores the default.
  if (!IsRequestText(locale)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.locale = locale.empty() ? kDefaultLocale : locale;
  return true;
}

bool COrviaDataManager::SetApiClientId(const std::string& id) {
  if (!IsRequestText(id)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.api_client_id = id.empty() ? kDefaultApiClientId : id;
  return true;
}

// Unlike the locale and the API client id, an empty name has no default and is stored as empty.
bool COrviaDataManager::SetUploadFolderName(const std::string& name) {
  if (!IsRequestText(name)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.upload_folder_name = name;
  return true;
}

void COrviaDataManager::SetSharingRestricted(uint16_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.sharing_restricted = value;
}

void COrviaDataManager::SetDefaultAccessMode(const std::string& mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.default_access_mode = mode;
}

void COrviaDataManager::SetUserEmail(const std::string& email) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.user_email = email;
}

// Readers that already took the old limits keep that object alive through their shared pointer;
// only later calls to the getter see the new one.
void COrviaDataManager::SetLimits(std::shared_ptr<const UserLimits> limits) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.limits = std::move(limits);
}

// Acts only on result 403 with a status of "completed" before the first semicolon. "Completed;x"
// matches after lowering, but "completed ;x" does not, since spaces are not trimmed.
void COrviaDataManager::OnMigrationInfo(const uint32_t* result, const std::string& header_value) {
  if (header_value.empty() || result == nullptr) return;
  size_t semicolon = header_value.find(';');
  if (semicolon == std::string::npos) return;  // the bare word never counts
  std::string status = header_value.substr(0, semicolon);
  for (char& c : status) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (*result != 403 || status != "completed") return;
  // Done before the observer runs, so that an observer reading the fields finds the old addresses
  // already gone.
  DropBaseUris();
  std::function<void()> observer;
  {
    // The observer is copied under the lock and called after its release. Called under it, an
    // observer that used any getter or setter here would lock mutex_ a second time and deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    observer = migration_observer_;
  }
  if (!observer) return;
  try {
    // An exception from the observer ends here and does not reach the code that delivers the
    // response header.
    observer();
  } catch (...) {
    win::OutputDebugStringW(u"COrviaDataManager::OnMigrationInfo");
  }
}

// A call already under way uses its own copy, so the previous observer can still run after this
// returns; what it captures must stay valid that long.
void COrviaDataManager::SetMigrationObserver(std::function<void()> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  migration_observer_ = std::move(observer);
}

// Folder ids go together with the addresses, and `discovered` returns to 0 in the same locked
// step, so a snapshot never shows half of the change. storage_api_base, the client credentials and
// the user's values are kept.
void COrviaDataManager::DropBaseUris() {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.upload_base.clear();
  fields_.download_base.clear();
  fields_.rendition_base.clear();
  fields_.api_base.clear();
  fields_.send_api_base.clear();
  fields_.users_base.clear();
  fields_.identity_host.clear();
  fields_.root_folder_id.clear();
  fields_.upload_folder_id.clear();
  fields_.discovered = 0;
}
