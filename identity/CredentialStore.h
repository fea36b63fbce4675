// CredentialStore: stored accounts in the current user's registry, one REG_SZ
// value per account below the synchronizer's root, key "CredentialsV4" (or
// "CredentialsV3" for the version-3 account host), so records of the
// product's other programs in the same format are read as well.
//
// Value name: "t" + Base64(MD5(ANSI field 0, NUL, ANSI field 1, NUL)).
// Value data: Base64 of the DPAPI-protected packed record: fields 2 to 30 as
// NUL-ended ANSI texts in kPackingOrder, no count, no version. The entropy
// binds the record to its key pair: MD5 of the UTF-16LE units of fields 0
// and 1 followed by a fixed 8-byte salt.
//
// No state: every call opens its key and closes it again, so two threads may
// use the store at once; the last writer of a value wins. Failures are
// KQException ("Unable to encrypt data", "Unable to decrypt data", the
// registry store's "error setting key ..."); a text holding a NUL is
// refused before anything is written.
#ifndef NIMBREL_IDENTITY_CREDENTIALSTORE_H_
#define NIMBREL_IDENTITY_CREDENTIALSTORE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "identity/DataBlob.h"
#include "identity/StoredAccount.h"
#include "runtime/base/KQString.h"

class CredentialStore {
 public:
  // Field numbers of the packed record, in order.
  static const uint8_t kPackingOrder[29];

  // Writes the account's value, replacing an earlier one. Throws.
  static void Save(const StoredAccount& account);
  // Restores fields 2 to 30 from the value of the account's fields 0 and 1.
  // False, with the fields untouched, when the value is missing, empty, not
  // Base64 or does not decrypt; other exceptions than KQException pass.
  static bool Load(StoredAccount* account);
  // Deletes the account's value. True when it is gone (or never was); false
  // when it may still be there.
  static bool Remove(const StoredAccount& account);

  static KQString KeyName(const StoredAccount& account);
  // The 24 Base64 characters (the registry adds the "t").
  static KQString MakeValueName(const StoredAccount& account);
  // Pack, protect, encode: the value's data.
  static std::string Serialize(const StoredAccount& account);
  // Decode, unprotect, unpack into fields 2 to 30: a short record fills the
  // fields it holds, texts after the 29th are ignored. Throws "Unable to
  // decrypt data" (also for text that is not Base64), the fields untouched.
  static void Deserialize(StoredAccount* account, std::string_view data);
  // 16 bytes.
  static void MakeEntropy(const StoredAccount& account, DataBlob* out);
};

#endif  // NIMBREL_IDENTITY_CREDENTIALSTORE_H_
