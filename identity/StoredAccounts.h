// StoredAccounts: saves, loads, updates and removes the signed-in user's
// account. Stateless: callers make one on the stack.
//
// A persistent account ("RMT_TOLOMA", with refresh and device credentials)
// lives in the credential store and outlives the process; a single-sign-on
// account ("SSO_BREVANT") lives only in the process's AccountCache. Both are
// keyed by the service host (host[:port] of ServiceSettings::GetAuthUrl,
// without user information) and "FolinarHub", so there is at most one
// account per process; a load looks in the credential store first.
//
// Texts in are UTF-8, NUL-ended; null means "not given". Texts out are
// UTF-8. No call throws: every failure (a malformed or unconfigured
// authentication URL, DPAPI, a registry write) answers false or empty.
// Save, Remove and UpdateTokens are serialised process-wide; a save writes
// the new record before the old one is let go, so a failed encryption or
// write keeps the account that was stored.
#ifndef NIMBREL_IDENTITY_STOREDACCOUNTS_H_
#define NIMBREL_IDENTITY_STOREDACCOUNTS_H_

#include <cstdint>
#include <string>

#include "identity/StoredAccount.h"

class StoredAccounts {
 public:
  static const char kServiceKey[];        // "FolinarHub"
  static const char kKindSingleSignOn[];  // "SSO_BREVANT"
  static const char kKindRemote[];        // "RMT_TOLOMA"
  // Field 4 of a persistent account: a fixed word, no credential.
  static const char kRemotePlaceholder[];

  // Replaces the account. A null placeholder only removes it and answers
  // Remove's result; otherwise a persistent account when `persist` is set
  // (refresh and device arguments kept), else a single-sign-on one (those
  // arguments ignored).
  bool Save(const char* placeholder, const char* accessToken, const char* accessExpiry, const char* refreshToken,
            const char* refreshExpiry, const char* deviceToken, const char* deviceExpiry, const char* deviceId,
            const char* email, uint16_t persist);
  // A single-sign-on account in the cache: e-mail, placeholder, kind, now,
  // access token and expiry; a stored account of the same key is removed.
  bool SaveSingleSignOn(const char* placeholder, const char* accessToken, const char* accessExpiry,
                        const char* email);
  // A persistent account in the credential store: fields 9 to 15 in
  // argument order; a cached account of the same key is dropped.
  bool SaveRemote(const char* accessToken, const char* accessExpiry, const char* refreshToken,
                  const char* refreshExpiry, const char* deviceToken, const char* deviceExpiry,
                  const char* deviceId, const char* email);
  // True when no account is left: removed, or there was none. False when the
  // stored one could not be deleted.
  bool Remove();

  // Fills `account` (key fields first). fromStore: 1 from the credential
  // store, 0 from the cache or not found.
  bool Load(StoredAccount* account, uint16_t* fromStore);
  // Fields 9 and 10.
  bool GetAccessToken(std::string* token, std::string* expiry, uint16_t* fromStore);
  // Fields 11 and 12, each written only when not empty.
  bool GetRefreshToken(std::string* token, std::string* expiry, uint16_t* fromStore);
  // The three outputs are cleared, then fields 13, 14 and 15, each written
  // only when not empty.
  bool GetDeviceCredentials(std::string* deviceToken, std::string* deviceExpiry, std::string* deviceId);
  // Field 2, or empty.
  std::string GetEmail();
  // The credential store only: true with `token` unchanged when no account is
  // stored; true with field 7 when fields 7 and 8 are both set; else false.
  bool GetSecondaryAccessToken(std::string* token);

  // Rewrites the tokens of the existing account, which must have fields 2, 4
  // and 5. A stored account takes all four texts (empty ones included) and
  // needs fields 9 and 10 unless it has 7 and 8; a cached one takes the
  // access token and expiry and keeps its refresh fields. True when the
  // account was rewritten; nothing changes unless the access token and its
  // expiry are given.
  bool UpdateTokens(const char* accessToken, const char* accessExpiry, const char* refreshToken,
                    const char* refreshExpiry);

 private:
  // These expect the caller to hold the write lock, and throw.
  bool SaveSingleSignOnLocked(const char* placeholder, const char* accessToken, const char* accessExpiry,
                              const char* email);
  bool SaveRemoteLocked(const char* accessToken, const char* accessExpiry, const char* refreshToken,
                        const char* refreshExpiry, const char* deviceToken, const char* deviceExpiry,
                        const char* deviceId, const char* email);
  bool RemoveLocked();
  bool UpdateTokensLocked(const char* accessToken, const char* accessExpiry, const char* refreshToken,
                          const char* refreshExpiry);
  // Throws.
  bool LoadImpl(StoredAccount* account, uint16_t* fromStore);
};

#endif  // NIMBREL_IDENTITY_STOREDACCOUNTS_H_
