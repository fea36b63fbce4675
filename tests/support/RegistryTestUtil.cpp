/*
 * Writes and removes registry values through the platform layer's own calls, with the typed
 * setters turning their value into bytes for SetRawValue; writing throws on failure, while
 * removing ignores it.
 */
#include "tests/support/RegistryTestUtil.h"

#include <stdexcept>

namespace nimbrel::test {

void SetRawValue(win::HKEY hive, const std::u16string& key, const std::u16string& name, uint32_t type,
                 const std::vector<uint8_t>& data) {
  win::HKEY k = nullptr;
  if (win::RegCreateKeyExW(hive, key.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
      win::ERROR_SUCCESS) {
    throw std::runtime_error("RegCreateKeyExW failed");
  }
  win::LSTATUS rc = win::RegSetValueExW(k, name.c_str(), 0, type, data.data(), static_cast<uint32_t>(data.size()));
  // Closed before the result is checked, so a failed write throws without leaking the key.
  win::RegCloseKey(k);
  if (rc != win::ERROR_SUCCESS) throw std::runtime_error("RegSetValueExW failed");
}

// Stores the low byte first, as REG_DWORD is laid out: 0x12345678 becomes 78 56 34 12.
void SetDword(win::HKEY hive, const std::u16string& key, const std::u16string& name, uint32_t value) {
  SetRawValue(hive, key, name, win::REG_DWORD,
              {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
               static_cast<uint8_t>(value >> 24)});
}

void SetText(win::HKEY hive, const std::u16string& key, const std::u16string& name, const std::u16string& text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.c_str());
  // The length is in bytes and includes the terminating zero, so "ab" is stored as 6 bytes.
  SetRawValue(hive, key, name, win::REG_SZ, std::vector<uint8_t>(p, p + (text.size() + 1) * 2));
}

void DeleteValue(win::HKEY hive, const std::u16string& key, const std::u16string& name) {
  win::HKEY k = nullptr;
  // A key that can't be opened has no value to remove here, so tests may call this for cleanup
  // without checking first.
  if (win::RegOpenKeyExW(hive, key.c_str(), 0, win::KEY_ALL_ACCESS, &k) != win::ERROR_SUCCESS) return;
  win::RegDeleteValueW(k, name.c_str());
  win::RegCloseKey(k);
}

// The results are ignored, so trees that don't exist are no error.
void ClearProductKeys() {
  win::RegDeleteTreeW(win::HKEY_CURRENT_USER, u"Software\\Brevant");
  win::RegDeleteTreeW(win::HKEY_LOCAL_MACHINE, u"Software\\Brevant");
  win::RegDeleteTreeW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\Brevant");
}

}  // namespace nimbrel::test
