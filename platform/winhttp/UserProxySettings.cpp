/*
 * Takes the user's proxy settings from the registry in one pass: open the key, read each value
 * with a type check, close the key. The two helpers turn a bad or absent value into "unset", so a
 * failure to open the key is the only error that reaches the caller.
 */
#include "platform/winhttp/UserProxySettings.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace win::internal {
namespace {

const char16_t kInternetSettings[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

bool ReadDword(HKEY key, const char16_t* name, uint32_t* out) {
  uint32_t type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(&value), &size) != ERROR_SUCCESS)
    return false;
  // `out` is written only after this check, so on false the caller's own default stands.
  if (type != REG_DWORD || size != sizeof value) return false;
  *out = value;
  return true;
}

std::u16string ReadString(HKEY key, const char16_t* name) {
  uint32_t type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) return {};
  std::vector<uint8_t> bytes(size);
  // The first query only asked for the size; this one sets `size` again, and the text below is
  // measured by that newer figure.
  if (RegQueryValueExW(key, name, nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS) return {};
  // An odd trailing byte is dropped: 7 bytes give 3 units.
  std::u16string text(size / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  text.resize(std::u16string_view(text.c_str()).size());  // up to the first NUL
  return text;
}

}  // namespace

uint32_t ReadUserProxySettings(UserProxySettings* out) {
  *out = UserProxySettings();
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_READ, &key);
  if (rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return static_cast<uint32_t>(rc);
  uint32_t auto_detect = 0, proxy_enable = 0;
  // The results can be ignored, since a failed read leaves the 0 set above, which means off.
  ReadDword(key, u"AutoDetect", &auto_detect);
  ReadDword(key, u"ProxyEnable", &proxy_enable);
  out->auto_detect = auto_detect != 0;
  out->auto_config_url = ReadString(key, u"AutoConfigURL");
  if (proxy_enable != 0) {
    out->proxy = ReadString(key, u"ProxyServer");
    out->bypass = ReadString(key, u"ProxyOverride");
  }
  RegCloseKey(key);
  return ERROR_SUCCESS;
}

}  // namespace win::internal
