// StoredAccount: one sign-in account as 31 texts, all empty when made. The
// field numbers are those of the credential store's packed record; fields 3
// and 16 to 30 belong to other programs sharing the store and are kept as
// they were read.
#ifndef NIMBREL_IDENTITY_STOREDACCOUNT_H_
#define NIMBREL_IDENTITY_STOREDACCOUNT_H_

#include <array>
#include <cstddef>

#include "runtime/base/KQString.h"

class StoredAccount {
 public:
  static constexpr size_t kFieldCount = 31;

  enum Field : size_t {
    kServiceHost = 0,  // host[:port] of the authentication URL; first key part
    kServiceKey = 1,   // "FolinarHub"; second key part
    kEmail = 2,
    kAuthPlaceholder = 4,  // a fixed word, never a token: marks the account as set
    kKind = 5,             // "SSO_BREVANT" or "RMT_TOLOMA"
    kSaveTime = 6,         // seconds since 1970, decimal
    kSecondaryAccessToken = 7,  // written by other programs only
    kSecondaryAccessExpiry = 8,
    kAccessToken = 9,
    kAccessExpiry = 10,  // decimal milliseconds since 1970, as given
    kRefreshToken = 11,
    kRefreshExpiry = 12,
    kDeviceToken = 13,
    kDeviceExpiry = 14,
    kDeviceId = 15,
  };

  StoredAccount() = default;

  // Throws KQException "index out of bounds" for index >= kFieldCount.
  KQString& at(size_t index);
  const KQString& at(size_t index) const;

 private:
  std::array<KQString, kFieldCount> fields_;
};

#endif  // NIMBREL_IDENTITY_STOREDACCOUNT_H_
