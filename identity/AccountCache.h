// AccountCache: the process's single-sign-on accounts, kept in memory only,
// each as its protected text (CredentialStore::Serialize) under its key pair
// (fields 0 and 1). One process-wide instance with a mutex of its own; every
// call is safe from any thread, and encryption runs outside the lock.
#ifndef NIMBREL_IDENTITY_ACCOUNTCACHE_H_
#define NIMBREL_IDENTITY_ACCOUNTCACHE_H_

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "identity/StoredAccount.h"

class AccountCache {
 public:
  static AccountCache& Instance();

  // Serializes the account and makes it the entry of its key. Throws what
  // CredentialStore::Serialize throws, the cache unchanged.
  void Store(const StoredAccount& account);
  // The same with a text serialized beforehand.
  void StoreProtected(const StoredAccount& account, std::string protectedText);
  void Remove(const StoredAccount& account);
  // Fills fields 2 to 30 from the entry of fields 0 and 1. False when there
  // is none or it does not decrypt (the fields untouched).
  bool Load(StoredAccount* account);

 private:
  AccountCache() = default;
  using Key = std::pair<std::string, std::string>;  // ANSI fields 0 and 1
  static Key KeyOf(const StoredAccount& account);

  std::mutex mutex_;
  std::map<Key, std::string> entries_;
};

#endif  // NIMBREL_IDENTITY_ACCOUNTCACHE_H_
