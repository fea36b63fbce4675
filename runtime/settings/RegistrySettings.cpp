/*
 * Reads and writes settings under one registry root, and answers yes/no questions from them and
 * from a machine policy. Numbers are read through ReadDword and text through
 * ReadRegistryStringChecked; each call opens its own key and closes it on return. Readers leave
 * the output untouched on failure, which lets callers preset a default. Only the policy answer is
 * kept between calls.
 */
#include "runtime/settings/RegistrySettings.h"

#include <atomic>
#include <cstring>

#include "platform/registry/registry.h"
#include "platform/text/utf.h"

// The trailing backslash matters: KeyPath appends the section name directly.
const char16_t kSettingsRoot[] = u"Software\\Brevant\\Brevant Folinar\\ZD\\";
const char16_t kInstantLinkPolicyKey[] = u"SOFTWARE\\Policies\\Brevant\\Brevant Folinar\\ZD\\FeatureLockDown";

namespace {

// Concurrent callers may each write it; the last write wins.
std::atomic<uint8_t> g_instant_link_policy{1};

// Owns one key handle and closes it at scope end, on early returns too. Copying is deleted so that
// no handle is closed twice. Pass out() to a single open call: a second would overwrite the first
// handle without closing it.
class ScopedKey {
 public:
  ScopedKey() = default;
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  ~ScopedKey() {
    if (key_ != nullptr) win::RegCloseKey(key_);
  }
  win::HKEY* out() { return &key_; }
  win::HKEY get() const { return key_; }

 private:
  win::HKEY key_ = nullptr;
};

std::u16string KeyPath(const std::u16string& section) { return kSettingsRoot + section; }

bool OpenForRead(win::HKEY hive, const std::u16string& path, ScopedKey& key) {
  return win::RegOpenKeyExW(hive, path.c_str(), 0, win::KEY_READ, key.out()) == win::ERROR_SUCCESS &&
         key.get() != nullptr;
}

// Any value of at most 4 bytes, zero-extended.
bool QueryDword(win::HKEY key, const std::u16string& value_name, uint32_t& out) {
  uint8_t data[4] = {0, 0, 0, 0};
  // In and out: the buffer's capacity going in, the value's size coming back. A value longer than
  // 4 bytes makes the query fail.
  uint32_t size = sizeof data;
  if (win::RegQueryValueExW(key, value_name.c_str(), nullptr, nullptr, data, &size) != win::ERROR_SUCCESS) {
    return false;
  }
  // Lowest byte first: 2C 01 00 00 gives 300, and a single byte 05 gives 5 because the rest stay
  // zero.
  out = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 | static_cast<uint32_t>(data[2]) << 16 |
        static_cast<uint32_t>(data[3]) << 24;
  return true;
}

uint16_t ReadDword(win::HKEY hive, const std::u16string& section, const std::u16string& value_name, uint32_t& out) {
  ScopedKey key;
  if (!OpenForRead(hive, KeyPath(section), key)) return 0;
  uint32_t value = 0;
  if (!QueryDword(key.get(), value_name, value)) return 0;
  out = value;
  return 1;
}

}  // namespace

uint16_t ReadRegistryBool(const std::u16string& section, const std::u16string& value_name, uint16_t& out) {
  uint32_t value = 0;
  if (!ReadDword(win::HKEY_CURRENT_USER, section, value_name, value)) return 0;
  // Any nonzero number counts as true, so callers can compare with 1.
  out = value != 0 ? 1 : 0;
  return 1;
}

uint16_t ReadRegistryDword(const std::u16string& section, const std::u16string& value_name, uint32_t& out) {
  return ReadDword(win::HKEY_CURRENT_USER, section, value_name, out);
}

uint16_t ReadMachineRegistryDword(const std::u16string& section, const std::u16string& value_name, uint32_t& out) {
  return ReadDword(win::HKEY_LOCAL_MACHINE, section, value_name, out);
}

uint16_t ReadRegistryString(const std::u16string& section, const std::u16string& value_name, std::u16string& out) {
  return ReadRegistryStringChecked(section, value_name, out) == RegistryRead::kFound ? 1 : 0;
}

RegistryRead ReadRegistryStringChecked(const std::u16string& section, const std::u16string& value_name,
                                       std::u16string& out, int32_t* error) {
  // A key deleted between the calls is as absent as one never made.
  auto outcome = [error](win::LSTATUS rc) {
    // Absent leaves *error alone; only a real failure stores its code there.
    if (rc == static_cast<win::LSTATUS>(win::ERROR_FILE_NOT_FOUND) ||
        rc == static_cast<win::LSTATUS>(win::ERROR_KEY_DELETED)) {
      return RegistryRead::kAbsent;
    }
    if (error != nullptr) *error = rc;
    return RegistryRead::kFailed;
  };
  ScopedKey key;
  win::LSTATUS rc = win::RegOpenKeyExW(win::HKEY_CURRENT_USER, KeyPath(section).c_str(), 0, win::KEY_READ, key.out());
  if (rc != win::ERROR_SUCCESS) return outcome(rc);
  // Success without a handle is reported as a failure, not as an absent value.
  if (key.get() == nullptr) return outcome(static_cast<win::LSTATUS>(win::ERROR_BADKEY));
  // The first query fetches only the size in bytes, the second the data. If the value grows in
  // between, the second fails and the result is kFailed.
  uint32_t size = 0;
  rc = win::RegQueryValueExW(key.get(), value_name.c_str(), nullptr, nullptr, nullptr, &size);
  if (rc != win::ERROR_SUCCESS) return outcome(rc);
  // Rounded up so that an odd size still fits: 5 bytes get 3 units, and got / 2 later keeps 2.
  std::u16string data((size + 1) / 2, u'\0');
  uint32_t got = size;
  // An empty value skips the second query and is found as an empty string.
  if (size > 0) {
    rc = win::RegQueryValueExW(key.get(), value_name.c_str(), nullptr, nullptr, reinterpret_cast<uint8_t*>(data.data()),
                               &got);
    if (rc != win::ERROR_SUCCESS) return outcome(rc);
  }
  // An odd trailing byte is no whole unit; the text ends at its first NUL.
  data.resize(got / 2);
  size_t nul = data.find(u'\0');
  if (nul != std::u16string::npos) data.resize(nul);
  out = std::move(data);
  return RegistryRead::kFound;
}

// Tells an absent value, which yields the fallback and true, from a failed read, which yields
// false and leaves *out as it was.
bool ReadRegistryUtf8Or(const std::u16string& section, const std::u16string& value_name, const std::string& fallback,
                        std::string* out, int32_t* error) {
  std::u16string text;
  switch (ReadRegistryStringChecked(section, value_name, text, error)) {
    case RegistryRead::kFound:
      *out = nimbrel::text::Utf16ToUtf8(text);
      return true;
    case RegistryRead::kAbsent:
      *out = fallback;
      return true;
    case RegistryRead::kFailed:
      break;
  }
  return false;
}

uint16_t WriteRegistryStrings(const std::u16string& section, const std::map<std::u16string, std::u16string>& values) {
  ScopedKey key;
  if (win::RegCreateKeyExW(win::HKEY_CURRENT_USER, KeyPath(section).c_str(), 0, nullptr, win::REG_OPTION_NON_VOLATILE,
                           win::KEY_WRITE, nullptr, key.out(), nullptr) != win::ERROR_SUCCESS ||
      key.get() == nullptr) {
    return 0;
  }
  // The key has been created by now, even though an empty map reports 0.
  if (values.empty()) return 0;
  for (const auto& [name, text] : values) {
    // The size is in bytes and includes the terminating NUL: "ab" takes 6.
    const auto bytes = static_cast<uint32_t>((text.size() + 1) * sizeof(char16_t));
    if (win::RegSetValueExW(key.get(), name.c_str(), 0, win::REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                            bytes) != win::ERROR_SUCCESS) {
      // Stops at the first failure; values written before it, in name order, remain.
      return 0;
    }
  }
  return 1;
}

bool IsBlockUploadPreferenceOn() {
  uint16_t enabled = 1;
  // On unless the stored value is zero; a failed read counts as on.
  if (!ReadRegistryBool(u"PXGeneral", u"bEnableOutlookBlockUpload", enabled)) enabled = 1;
  uint32_t viewer_mode = 0;
  // A mode of exactly 1 overrides the preference above; any other value, or none, leaves it in
  // charge.
  if (ReadRegistryDword(u"PXGeneral", u"iSendAsLinkAddinParvueMode", viewer_mode) && viewer_mode == 1) return false;
  return enabled != 0;
}

bool IsBlockUploadExperimentOn() {
  const std::u16string section = u"JUVExperiments\\cOutlookBlockUpload";
  uint16_t locale = 0, geo = 0;
  uint32_t variant = 0;
  if (!ReadRegistryBool(section, u"bIsApplicableForCurrentLocale", locale)) return false;
  if (!ReadRegistryBool(section, u"bIsApplicableForCurrentGeo", geo)) return false;
  if (!ReadRegistryDword(section, u"iVariant", variant)) return false;
  // All three values must be readable. The comparison is signed, so a stored 0xFFFFFFFF is -1 and
  // does not pass.
  return locale == 1 && geo == 1 && static_cast<int32_t>(variant) >= 2;
}

bool IsInstantLinkAllowedByPolicy() {
  ScopedKey key;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kInstantLinkPolicyKey, 0, win::KEY_QUERY_VALUE, key.out()) ==
          win::ERROR_SUCCESS &&
      key.get() != nullptr) {
    // The leading 1 survives only if the query succeeds without writing a byte, so an empty value
    // means allowed.
    uint8_t data[4] = {1, 0, 0, 0};
    uint32_t size = sizeof data;
    if (win::RegQueryValueExW(key.get(), u"bNimbrelInstantLink", nullptr, nullptr, data, &size) ==
        win::ERROR_SUCCESS) {
      // Any set bit in the four bytes allows: 00 01 00 00 counts as 1.
      g_instant_link_policy.store((data[0] | data[1] | data[2] | data[3]) != 0 ? 1 : 0, std::memory_order_relaxed);
    }
  }
  // When the key or value cannot be read, this returns the last stored answer, which starts as
  // allowed.
  return g_instant_link_policy.load(std::memory_order_relaxed) != 0;
}
