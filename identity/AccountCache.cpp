/*
 * Maps an account's key pair to its protected text for the whole process. Store serializes the
 * account and passes the text to StoreProtected; Load uses the account's own key fields to find
 * the text, then deserializes it into that same account.
 */
#include "identity/AccountCache.h"

#include "identity/CredentialStore.h"
#include "identity/KQStringForms.h"
#include "runtime/base/KQException.h"

AccountCache& AccountCache::Instance() {
  static AccountCache cache;
  return cache;
}

AccountCache::Key AccountCache::KeyOf(const StoredAccount& account) {
  return Key(KQStringAnsiBytes(account.at(StoredAccount::kServiceHost)),
             KQStringAnsiBytes(account.at(StoredAccount::kServiceKey)));
}

void AccountCache::Store(const StoredAccount& account) { StoreProtected(account, CredentialStore::Serialize(account)); }

void AccountCache::StoreProtected(const StoredAccount& account, std::string protectedText) {
  Key key = KeyOf(account);
  std::lock_guard<std::mutex> lock(mutex_);
  // An existing entry of the same key is replaced, so the last store wins.
  entries_[std::move(key)] = std::move(protectedText);
}

void AccountCache::Remove(const StoredAccount& account) {
  const Key key = KeyOf(account);
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(key);
}

bool AccountCache::Load(StoredAccount* account) {
  const Key key = KeyOf(*account);
  std::string text;
  {
    // The text is copied out under the lock, so decryption runs unlocked and a concurrent Store or
    // Remove cannot invalidate it.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    text = it->second;
  }
  try {
    CredentialStore::Deserialize(account, text);
    return true;
  } catch (const KQException&) {
    return false;
  }
}
