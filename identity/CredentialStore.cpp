/*
 * Turns an account's fields into one encrypted registry text and back. The value name and the
 * entropy both derive from the service host and service key, so a caller sets these two before
 * Load, which then fills the other fields. Save packs, seals and encodes; Load undoes these steps
 * in reverse, and both directions must agree on the packing order and the entropy.
 */
#include "identity/CredentialStore.h"

#include <array>
#include <cstring>
#include <vector>

#include "identity/Base64Bytes.h"
#include "identity/KQStringForms.h"
#include "identity/MD5.h"
#include "identity/RegistryPreferenceStore.h"
#include "identity/ServiceSettings.h"
#include "runtime/base/KQException.h"

// The record carries no field numbers, so position alone tells which field a text belongs to:
// index 2 holds field 5, index 24 field 28 and index 27 field 26. Changing the order would load
// existing records into the wrong fields.
const uint8_t CredentialStore::kPackingOrder[29] = {2,  3,  5,  4,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 28, 29, 30, 26, 27};

namespace {

constexpr char16_t kDescription[] = u"Folinar Credential";

// The salt's bytes follow from their positions alone, so every installation
// and every program sharing the store derives the same entropy.
void AppendSalt(MD5Context* md5) {
  uint8_t salt[8];
  // The cast keeps the low byte: i = 0 gives 0x2F ^ 0xA5 = 0x8A, and i = 7 gives 0x178 ^ 0xA5 =
  // 0x1DD, cut to 0xDD.
  for (uint32_t i = 0; i < sizeof salt; ++i) salt[i] = static_cast<uint8_t>(((i + 1) * 0x2F) ^ 0xA5);
  MD5Update(md5, salt, sizeof salt);
}

void AppendUtf16Le(MD5Context* md5, const KQString& text) {
  if (KQStringHoldsNul(text)) throw KQException("Text with an embedded NUL cannot be packed.");
  const std::u16string units = KQStringWideUnits(text);
  std::vector<uint8_t> bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    // Low byte first whatever the machine's byte order: U+20AC becomes AC 20.
    bytes.push_back(static_cast<uint8_t>(u));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  MD5Update(md5, bytes.data(), bytes.size());
}

}  // namespace

KQString CredentialStore::KeyName(const StoredAccount& account) {
  const std::string& v3 = ServiceSettings::GetInstance().GetAccountServicesHostV3();
  // An unset version-3 host must not match an empty service host, hence the first test; the
  // comparison is exact, letter case included.
  const bool isV3 = !v3.empty() && !KQStringHoldsNul(account.at(StoredAccount::kServiceHost)) &&
                    KQStringAnsiBytes(account.at(StoredAccount::kServiceHost)) == v3;
  return KQString(isV3 ? "CredentialsV3" : "CredentialsV4");
}

KQString CredentialStore::MakeValueName(const StoredAccount& account) {
  DataBlob key;
  // The NUL after each text keeps pairs such as ("ab", "c") and ("a", "bc") from sharing a name.
  key.PackTwo(account.at(StoredAccount::kServiceHost), account.at(StoredAccount::kServiceKey));
  MD5Context md5;
  MD5Init(&md5);
  MD5Update(&md5, key.data(), key.size());
  MD5Final(&md5);
  char name[Base64EncodedLength(sizeof md5.digest)];
  Base64EncodeBytes(md5.digest, sizeof md5.digest, name);
  // The buffer has no room for a closing NUL, so the length is passed along.
  return KQString(name, sizeof name, KQString::Ansi);
}

void CredentialStore::MakeEntropy(const StoredAccount& account, DataBlob* out) {
  MD5Context md5;
  MD5Init(&md5);
  AppendUtf16Le(&md5, account.at(StoredAccount::kServiceHost));
  AppendUtf16Le(&md5, account.at(StoredAccount::kServiceKey));
  AppendSalt(&md5);
  MD5Final(&md5);
  out->SetData(md5.digest, sizeof md5.digest);
}

std::string CredentialStore::Serialize(const StoredAccount& account) {
  std::array<const KQString*, 29> texts;
  for (size_t i = 0; i < texts.size(); ++i) texts[i] = &account.at(kPackingOrder[i]);
  DataBlob packed;
  packed.PackStrings(texts.data(), texts.size());
  DataBlob entropy;
  MakeEntropy(account, &entropy);
  DataBlob sealed;
  // Unsealing needs the same entropy, so a value moved under the name of another host and key does
  // not decrypt.
  if (!win::CryptProtectData(packed.Raw(), kDescription, entropy.Raw(), nullptr, nullptr, 0,
                             sealed.PrepareOutput())) {
    throw KQException("Unable to encrypt data");
  }
  std::string text(Base64EncodedLength(sealed.size()), '\0');
  Base64EncodeBytes(sealed.data(), sealed.size(), text.data());
  return text;
}

void CredentialStore::Deserialize(StoredAccount* account, std::string_view data) {
  std::vector<uint8_t> sealedBytes;
  if (!Base64DecodeBytes(data.data(), data.size(), &sealedBytes)) throw KQException("Unable to decrypt data");
  DataBlob sealed;
  sealed.SetData(sealedBytes.data(), sealedBytes.size());
  DataBlob entropy;
  MakeEntropy(*account, &entropy);
  DataBlob clear;
  if (!win::CryptUnprotectData(sealed.Raw(), nullptr, entropy.Raw(), nullptr, nullptr, 0, clear.PrepareOutput())) {
    throw KQException("Unable to decrypt data");
  }
  // Unpacked aside first, so that a failure midway leaves the account as it was.
  std::array<KQString, 29> texts;
  size_t found = 0;
  const char* p = reinterpret_cast<const char*>(clear.data());
  const char* const end = p + clear.size();
  // The bytes "a", NUL, NUL, "b" give "a", an empty text and "b": the last text may lack its NUL
  // and then runs to the end.
  for (; found < texts.size() && p < end; ++found) {
    const void* nul = std::memchr(p, 0, static_cast<size_t>(end - p));
    const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - p)
                                         : static_cast<size_t>(end - p);
    texts[found] = KQString(p, static_cast<int64_t>(length));
    p = nul != nullptr ? p + length + 1 : end;
  }
  for (size_t i = 0; i < found; ++i) account->at(kPackingOrder[i]) = std::move(texts[i]);
}

void CredentialStore::Save(const StoredAccount& account) {
  const KQString name = MakeValueName(account);
  // Sealed before the registry key is opened, so a failed encryption leaves the earlier value in
  // place.
  const std::string data = Serialize(account);
  RegistryPreferenceStore store(KeyName(account));
  store.SetText(name, KQString(data.data(), static_cast<int64_t>(data.size()), KQString::Ansi));
}

bool CredentialStore::Load(StoredAccount* account) {
  try {
    const KQString name = MakeValueName(*account);
    RegistryPreferenceStore store(KeyName(*account));
    const KQString data = store.GetText(name, KQString());
    if (data.length() == 0) return false;
    Deserialize(account, KQStringAnsiBytes(data));
    return true;
  } catch (const KQException&) {
    return false;
  }
}

bool CredentialStore::Remove(const StoredAccount& account) {
  const KQString name = MakeValueName(account);
  RegistryPreferenceStore store(KeyName(account));
  return store.DeleteText(name);
}
