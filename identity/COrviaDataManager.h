// The process-wide service context: configuration, discovered base URIs,
// tokens, the signed-in user, limits and folders. Reached from the host's
// thread, the request manager's completion thread and the synchronizer's
// threads, so every field sits behind one mutex, held only for the copy in or
// out: never across a request, a wait or a callback.
#ifndef NIMBREL_IDENTITY_CORVIADATAMANAGER_H_
#define NIMBREL_IDENTITY_CORVIADATAMANAGER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "identity/TokenAnswer.h"
#include "identity/UserLimits.h"

// Sent as "x-api-client-id" (and discovery's "User-Agent") until the host
// sets its own.
extern const char kDefaultApiClientId[];
extern const char kDefaultIdentityClientId[];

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
    std::string locale = "en_us";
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

  std::string GetLocale() const;
  void SetLocale(const std::string& locale);
  std::string GetApiClientId() const;
  void SetApiClientId(const std::string& id);
  std::string GetUploadFolderName() const;
  void SetUploadFolderName(const std::string& name);
  uint16_t GetSharingRestricted() const;
  void SetSharingRestricted(uint16_t value);
  std::string GetDefaultAccessMode() const;
  void SetDefaultAccessMode(const std::string& mode);
  std::string GetUserEmail() const;
  void SetUserEmail(const std::string& email);

  std::shared_ptr<const UserLimits> GetLimits() const;
  void SetLimits(std::shared_ptr<const UserLimits> limits);

  // Called after every response with its HttpResult and its
  // "x-zrl-migration-info" value (empty when absent). A 403 whose value,
  // before its first ";" and lower-cased, is exactly "completed" means the
  // user's storage moved: the discovered state is dropped.
  void OnMigrationInfo(const uint32_t* result, const std::string& header_value);
  // Empties the discovered bases, the identity host and the folder ids and
  // clears the discovered flag; the storage API base and the tokens stay.
  void DropBaseUris();

  // Token answers and the stored account.
  //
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

  void ReadConfiguration();

  // Milliseconds since 1970 from whole seconds; tests replace the clock.
  using Clock = int64_t (*)();
  static int64_t SystemClock();
  int64_t Now() const { return clock_.load(std::memory_order_relaxed)(); }

  // Writes a successful grant's answer into the fields.
  void CommitTokenAnswer(const TokenAnswer& answer);
  // WriteShareIdentity with the token e-mail, display name and first name.
  void WriteShareIdentityFromFields();

  std::atomic<Clock> clock_{&SystemClock};
  mutable std::mutex mutex_;
  Fields fields_;
};

#endif  // NIMBREL_IDENTITY_CORVIADATAMANAGER_H_
