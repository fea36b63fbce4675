// The process-wide service context: configuration, discovered base URIs,
// tokens, the signed-in user, limits and folders. Reached from the host's
// thread, the request manager's completion thread and the synchronizer's
// threads.
//
// Four mutexes, taken in the order folder, renewal, configuration, field;
// what each guards is stated where it is declared. The identity library's
// callbacks take none of them.
//
// Texts are UTF-8; times are signed 64-bit milliseconds since 1970. Tokens,
// secrets, codes and form bodies are never written to the debugger output.
#ifndef NIMBREL_IDENTITY_CORVIADATAMANAGER_H_
#define NIMBREL_IDENTITY_CORVIADATAMANAGER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "identity/TokenAnswer.h"
#include "identity/UserLimits.h"

// Sent as "x-api-client-id" (and discovery's "User-Agent") until the host
// sets its own.
extern const char kDefaultApiClientId[];
extern const char kDefaultIdentityClientId[];
extern const char kDefaultLocale[];  // "en_us"
// The storage API's media type, sent as "Accept"; with "; charset=utf-8" as
// the "Content-Type" of its JSON bodies.
extern const char kVeltrixMediaType[];
extern const char kVeltrixContentType[];

class CHttpRequest;

// Whether the host may set `text` as a value that goes into requests: no
// control character (C0, DEL or C1) and at most "Pellwick"
// "iMaxRequestTextLength" bytes (default 1024). A NUL or a huge value would
// break every later request of the process.
bool IsRequestText(std::string_view text);

class COrviaDataManager {
 public:
  // Every field, as one plain record; `Snapshot` copies it out.
  struct Fields {
    uint16_t discovered = 0;
    std::string storage_api_base;
    std::string upload_base;
    std::string download_base;
    std::string rendition_base;
    std::string identity_host;
    std::string api_base;
    std::string send_api_base;
    std::string users_base;
    std::string access_token;
    std::string refresh_token;
    std::string device_token;
    std::string display_name;
    std::string token_email;
    std::string root_folder_id;
    int64_t access_token_expiry = 0;  // ms since 1970, 0 unknown
    int64_t refresh_token_expiry = 0;
    int64_t device_token_expiry = 0;
    std::string device_id;
    std::string locale = kDefaultLocale;
    std::string identity_client_id;
    std::string identity_client_secret;
    // Shared, never a raw pointer: a reader on another thread keeps its copy
    // alive while the record is replaced.
    std::shared_ptr<const UserLimits> limits;
    std::string api_client_id;
    std::string user_email;
    std::string upload_folder_id;
    std::string token_user_id;
    std::string user_id;
    std::string first_name;
    uint16_t signed_in = 0;
    std::string upload_folder_name;
    uint16_t sharing_restricted = 0;
    std::string default_access_mode;
    // Whether the access token held is the one the stored account holds
    // (loaded from it, or written to it here). Only then does a stored token
    // that differs mean a renewal elsewhere; a grant whose tokens could not
    // be stored (an account without an e-mail) is no such sign.
    bool access_token_stored = false;
  };

  // The single instance, made on first use (thread-safe). Never null once
  // made; callers still treat null as "no data manager".
  static COrviaDataManager* GetInstance();

  COrviaDataManager(const COrviaDataManager&) = delete;
  COrviaDataManager& operator=(const COrviaDataManager&) = delete;

  Fields Snapshot() const;

  void SetSignedIn(uint16_t value);
  uint16_t GetSignedIn() const;

  std::string GetStorageApiBase() const;
  std::string GetIdentityHost() const;
  std::string GetIdentityClientId() const;
  std::string GetUserId() const;

  // The host's texts that go into requests. A value that is no
  // IsRequestText is refused: false, nothing changed. The empty value sets
  // the default (the default locale, the default API client id, no upload
  // folder name).
  std::string GetLocale() const;
  bool SetLocale(const std::string& locale);
  std::string GetApiClientId() const;
  bool SetApiClientId(const std::string& id);
  std::string GetUploadFolderName() const;
  bool SetUploadFolderName(const std::string& name);
  uint16_t GetSharingRestricted() const;
  void SetSharingRestricted(uint16_t value);
  std::string GetDefaultAccessMode() const;
  void SetDefaultAccessMode(const std::string& mode);
  std::string GetUserEmail() const;
  void SetUserEmail(const std::string& email);

  std::shared_ptr<const UserLimits> GetLimits() const;
  void SetLimits(std::shared_ptr<const UserLimits> limits);

  // Called after every response with its HttpResult and its
  // "x-zrl-migration-info" value (empty when absent): the instance installs
  // it as the request manager's response-header observer when it is made,
  // before any request of its own. A 403 whose value,
  // before its first ";" and lower-cased, is exactly "completed" means the
  // user's storage moved: the discovered state is dropped.
  void OnMigrationInfo(const uint32_t* result, const std::string& header_value);
  // Empties the discovered bases, the identity host and the folder ids and
  // clears the discovered flag; the storage API base and the tokens stay.
  void DropBaseUris();
  // Called right after a migration signal has dropped the bases, on the
  // signalling thread and outside the data manager's locks (the
  // synchronizer client starts its cache clear here). Replaces any earlier
  // observer; an empty function removes it.
  void SetMigrationObserver(std::function<void()> observer);

  // While the configuration cannot be read (the user's registry held by
  // another process), discovery, the token and sign-in checks and single
  // sign-on fail at once and change nothing; each such call first tries the
  // read again.

  // --- Base-URI discovery ---

  // 1 when the base URIs are known. The first call (and the first after a
  // migration signal) GETs storage API base + "/base_uris", authorized when
  // a token can be had, and stores the seven bases only when every one is an
  // absolute https URL. `status`, when given, gets the request's result
  // (written only when a request was sent). A success registers the test
  // commands when automation is on.
  uint16_t Initialize(uint32_t* status);

  // --- Access token and grants ---

  // 1 with a valid token copied out, renewing it first when it is due
  // (refresh grant, else device grant, else single sign-on); 0 with `token`
  // untouched when no renewal worked.
  uint16_t GetAccessToken(std::string* token);
  // "Bearer " + token and 1, or 0 with `header` untouched.
  uint16_t GetAuthorizationHeader(std::string* header);
  // The user-change check, then whether a token can be had; 0 without a
  // request when no account is stored or cached. A stored token that differs
  // from the held one means a renewal elsewhere (the tokens are dropped and
  // fetched again) only while the held one is known to be stored. `unused`
  // is not read.
  uint16_t CheckSignIn(void* unused);
  // 1 when the token must be renewed: it expires within 10 s, or the
  // desktop's default user is another than the user id (which resets the
  // credentials; not checked while automation is on). A token answer's
  // lifetime counts as at least two margins (TokenAnswer).
  uint16_t IsAccessTokenExpired();
  // Resets the credentials when the desktop's default user is another than
  // the user id, compared again under the renewal lock so that a sign-on
  // that ends meanwhile stays; nothing while automation is on or the
  // configuration cannot be read.
  void CheckUserChange();
  // The refresh-token grant while the refresh token has 60 s left, else the
  // device grant. 1 when a token was had.
  uint16_t RefreshAccessToken();
  // The device grant while the device token has 60 s left; 1 on success.
  uint16_t RequestDeviceGrant();
  // Empties the access and refresh tokens (expiries 0), the root folder id
  // and the user e-mail.
  void ClearTokens();
  // Forgets the user: tokens, names, ids but the device id, the upload
  // folder id; removes the stored account and clears "ShareIdentity". 0 when
  // the stored account could not be removed.
  uint16_t ResetCredentials();
  // StoredAccounts::GetSecondaryAccessToken; `token` gets a non-empty answer.
  uint16_t GetSecondaryAccessToken(std::string* token);

  // --- Identity library and single sign-on ---

  // The desktop's default user id from the identity library; 1 when
  // non-empty, 0 (`id` untouched) while the library is not ready.
  uint16_t GetDefaultUserId(std::string* id);
  // Single sign-on: the library's access-token and continue-token fetches
  // (the wait bounded by "Kelm" "iSingleSignOnTimeout", ms, default 100 s),
  // the https jump request, and the authorization-code grant with the
  // "code" parameter of its "Location". Persists the user id as "Kelm"
  // "tClientGUID". 1 on success. Fails at once, changing nothing, while the
  // identity host is no https URL or no valid success page is configured
  // (CheckedSuccessPageUrl).
  uint16_t SignInWithIdentityLibrary();

  // --- User details, limits and storage folders ---

  // 1 with the display name when a token can be had and the name is set.
  uint16_t GetUserDisplayName(std::string* name);
  void SetUserLimits(uint8_t can_send_to_individuals, uint8_t can_send_audio_video,
                     const std::set<std::string>& audio_video_extensions);
  // False only when limits are held that forbid audio and video and the
  // extension, lower-cased (ASCII), is in their set.
  bool IsFileExtensionAllowed(std::string extension);
  // The root folder id, fetched first when empty; may be empty.
  void GetRootFolderId(std::string* id);
  // GET API base + "root"; 1 when the id was stored.
  uint16_t FetchRootFolderId();
  // The upload folder id, found or made first when empty (the send API's
  // answer, else a folder of the upload folder name below the root, else a
  // new one, else a new one with "_1" appended); may be empty.
  void GetUploadFolderId(std::string* id);
  // Empties the cached upload folder id when it is `id`, so that the next
  // GetUploadFolderId looks the folder up again; true when it was cleared.
  bool ClearUploadFolderId(const std::string& id);
  // The send API's upload folder ("find_upload_folder"), or empty.
  std::string FindUploadFolder();
  // A child of `parent_id` named `name` (ASCII case ignored) of the type
  // asked for (folder 1: folders, 0: files): an exact match, or with
  // `prefix_match` the last entry whose name begins with `name`. 1 with its
  // id in `id`.
  uint16_t SearchFolder(const std::string& name, const std::string& parent_id, std::string* id, uint16_t folder,
                        uint16_t prefix_match);
  // POST API base + "folders/" + parent; 1 with the new folder's id.
  uint16_t CreateFolder(const std::string& name, const std::string& parent_id, std::string* id);
  // The "GetUserName" and "GetRootFolder" test commands; `context` is the
  // data manager. 5 when answered, 1 otherwise.
  static uint16_t HandleTestCommand(const std::string* name, uint64_t argument,
                                    std::map<std::string, std::string>* results, void* context);

  // --- Token answers and the stored account ---

  // Saves the held tokens through StoredAccounts::Save: a persistent account
  // with the refresh and device credentials when *persist is non-zero, else
  // a single-sign-on one (a null persist counts as 0). 1 when saved.
  uint16_t updateTolomaCredentials(const uint16_t* persist);
  // TokenAnswer::PayloadExpiry at the data manager's clock; 0 for null.
  int64_t GetTokenPayloadExpiry(const char* token) const;

 private:
  COrviaDataManager();
  ~COrviaDataManager();
  friend struct DataManagerStorage;
  friend class COrviaDataManagerTestPeer;

  // Reads the configuration into the fields: all of it, or, when the user's
  // registry cannot be read, nothing (false).
  bool ReadConfiguration();
  // True once the configuration has been read; reads it again while the
  // last read failed. Nothing that depends on it (the user id above all)
  // runs before: an unreadable registry is no empty one.
  bool EnsureConfiguration();
  // A synchronous request ready to send, or null when none could be made.
  static std::unique_ptr<CHttpRequest> NewRequest(const std::string& method, const std::string& url);

  // Milliseconds since 1970 from whole seconds; tests replace the clock.
  using Clock = int64_t (*)();
  static int64_t SystemClock();
  int64_t Now() const { return clock_.load(std::memory_order_relaxed)(); }

  // Writes a successful grant's answer into the fields.
  void CommitTokenAnswer(const TokenAnswer& answer);
  enum class GrantOutcome { kNotSent, kRefused, kGranted };
  // POSTs `form` to the token endpoint and reads a 200 answer. kNotSent
  // without an https endpoint or a request.
  GrantOutcome PostGrant(TokenAnswer::Grant grant, const std::string& form, const std::string& held_refresh_token,
                         TokenAnswer* answer);
  // After a refresh or device grant: the stored account's tokens, the
  // signed-in flag and the user e-mail from the stored account.
  void FinishGrant(bool from_store, bool always_signed_in);
  // Ends single sign-on with the code.
  GrantOutcome RunAuthorizationCodeGrant(const std::string& code);
  // Resets the credentials when `default_user` is not the user id, compared
  // again under the renewal lock; true when it reset them.
  bool ResetIfUserChanged(const std::string& default_user);
  // True when the held token is good for 10 s more.
  bool HoldsValidAccessToken(std::string* token) const;
  // The identity host's token endpoint, or empty when it is no https URL.
  std::string TokenUrl() const;
  void RegisterTestCommands();
  // Notes that the stored account now holds `token`, unless the held token
  // changed meanwhile.
  void MarkAccessTokenStored(const std::string& token);
  // WriteShareIdentity with the token e-mail, display name and first name.
  void WriteShareIdentityFromFields();

  // Lock order: folder_mutex_, renewal_mutex_, configuration_mutex_,
  // mutex_. Each of the first three is a single flight held across its
  // requests and guards no field of its own: what they change goes through
  // mutex_ like every other write.

  // Single flight of the root and upload folder lookups (GetRootFolderId,
  // GetUploadFolderId), so that two threads never create two folders.
  std::mutex folder_mutex_;
  // Single flight of every token renewal (the grants, single sign-on, the
  // user-change reset), so that two threads asking for a token at once make
  // one grant request. Recursive: the renewal steps are public too, and a
  // renewal may reset the credentials, which also serialises with renewals.
  std::recursive_mutex renewal_mutex_;
  // Single flight of ReadConfiguration, retried at the next operation while
  // the user's registry is held by another process. configured_ is written
  // under it and read without it.
  std::mutex configuration_mutex_;
  std::atomic<bool> configured_{false};

  // Held only to copy in or out, never across a request, a wait, a callback
  // or the migration observer; the innermost lock.
  mutable std::mutex mutex_;
  // State below is protected by mutex_.
  Fields fields_;
  std::function<void()> migration_observer_;

  // Swapped by tests only; read without a lock.
  std::atomic<Clock> clock_{&SystemClock};
};

#endif  // NIMBREL_IDENTITY_CORVIADATAMANAGER_H_
