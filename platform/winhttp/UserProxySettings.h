// The user's Internet proxy settings, as Windows keeps them in the registry
// ("Software\Microsoft\Windows\CurrentVersion\Internet Settings" of
// HKEY_CURRENT_USER). The only part of the WinHTTP module that reads the
// registry.
#ifndef NIMBREL_PLATFORM_WINHTTP_USERPROXYSETTINGS_H_
#define NIMBREL_PLATFORM_WINHTTP_USERPROXYSETTINGS_H_

#include <cstdint>
#include <string>

namespace win::internal {

struct UserProxySettings {
  bool auto_detect = false;      // AutoDetect, a non-zero REG_DWORD
  std::u16string auto_config_url;  // AutoConfigURL
  // ProxyServer and ProxyOverride, read only while ProxyEnable (a REG_DWORD)
  // is non-zero.
  std::u16string proxy;
  std::u16string bypass;
};

// Absent values, values of another type and a missing key read as unset
// (ERROR_SUCCESS); texts end at their first NUL. Otherwise the registry's
// error opening the key.
uint32_t ReadUserProxySettings(UserProxySettings* out);

}  // namespace win::internal

#endif  // NIMBREL_PLATFORM_WINHTTP_USERPROXYSETTINGS_H_
