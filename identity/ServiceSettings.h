// ServiceSettings: the web-service settings this program shares with the
// synchronizer, read once per process from the synchronizer's key through
// RegistryPreferenceStore. Two profiles, each named by "ActiveSettings" of
// its key: "FolinarHub" (texts "ApiKey", "Secret", "BaseURL", "HostURL",
// "ZOVURL", "TolomaURL", boolean "UseTolomaAuth") and "FolinarHub.v2" (the
// same with "ApiKeyFlPv" and "SecretFlPv"). A profile that is not complete
// takes the defaults.
//
// The defaults are product settings (HKEY_CURRENT_USER below the product's
// settings root, section "ServiceDefaults"), with empty built-in values so
// that an unconfigured installation fails instead of talking to a guessed
// service:
//   "tShareApiHost", "tWebServicesApiHost", "tZovHost", "tAccountHost",
//   "tAccountHostV3": host[:port] of each service; the default URLs are
//   "https://" + host + a fixed path, and empty when the host is empty;
//   "tApiKey", "tSecret": the first profile's default key pair;
//   "tApiKeyFlPv", "tSecretFlPv": the second profile's.
// Key pairs are secrets: never written to the debugger output.
//
// After loading the object is only read; its texts are plain UTF-8 copies,
// so any thread may read it without a lock.
#ifndef NIMBREL_IDENTITY_SERVICESETTINGS_H_
#define NIMBREL_IDENTITY_SERVICESETTINGS_H_

#include <cstdint>
#include <string>

#include "runtime/base/KQString.h"

// Joins `path` to `base` with one "/" between them, on a copy: a query of
// `base` (from its first "?") moves behind the joined path, a leading "/" of
// `path` is dropped, and with `trailingSlash` the joined path ends in "/".
KQString JoinUrlPath(const KQString& base, const KQString& path, bool trailingSlash);

class ServiceSettings {
 public:
  struct Profile {
    std::string apiKey;
    std::string secret;
    std::string baseUrl;
    std::string hostUrl;
    std::string zovUrl;
    std::string tolomaUrl;
    uint32_t useTolomaAuth = 1;
  };
  // Who this client is among the programs sharing the settings.
  struct ClientIdentity {
    std::string clientCode = "FOLIN";
    std::string version = "26.0";
    std::string platformCode = "FOLIN";
  };

  // The process's settings, loaded at the first call (thread-safe).
  static ServiceSettings& GetInstance();

  // Loads from the registry now. The program uses GetInstance; a fresh
  // object shows what a new process would read.
  ServiceSettings();
  ServiceSettings(const ServiceSettings&) = delete;
  ServiceSettings& operator=(const ServiceSettings&) = delete;

  // The account service's authentication URL (UTF-8): the first profile's
  // base URL + "auth/" when its "UseTolomaAuth" is 0, else its Toloma URL
  // joined with "account/wsapi/auth/v1".
  KQString GetAuthUrl() const;
  // The version-3 account-services host (host[:port]; may be empty).
  const std::string& GetAccountServicesHostV3() const { return accountHostV3_; }

  const Profile& GetFirstProfile() const { return first_; }
  const Profile& GetSecondProfile() const { return second_; }
  const ClientIdentity& GetClientIdentity() const { return identity_; }

 private:
  void Load();

  Profile first_;
  ClientIdentity identity_;
  Profile second_;
  std::string accountHostV3_;
};

#endif  // NIMBREL_IDENTITY_SERVICESETTINGS_H_
