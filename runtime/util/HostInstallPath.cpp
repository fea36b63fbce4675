/*
 * Opens the registry key, reads the value into a fixed buffer, closes the key and only then judges
 * and copies the result.
 */
#include "runtime/util/HostInstallPath.h"

#include <cstring>

#include "platform/registry/registry.h"

int32_t GetHostInstallPath(std::u16string* out) {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Folinar.exe",
                         0, win::KEY_QUERY_VALUE, &key) != win::ERROR_SUCCESS) {
    return 0;
  }
  char16_t data[260];
  uint32_t bytes = sizeof(data);
  uint32_t type = 0;
  const win::LSTATUS status =
      win::RegQueryValueExW(key, u"Path", nullptr, &type, reinterpret_cast<uint8_t*>(data), &bytes);
  win::RegCloseKey(key);
  if (status != win::ERROR_SUCCESS) return 0;
  const size_t units = bytes / sizeof(char16_t);
  // A registry string may be stored without a terminating NUL, so the scan is also bounded by the
  // size returned.
  size_t length = 0;
  while (length < units && data[length] != u'\0') ++length;
  out->assign(data, length);
  return 1;
}
