// Until the registry module is linked in: weak definitions that answer
// "no such key", so proxy settings read as none. The module's own
// definitions replace these.
#include "platform/registry/registry.h"

namespace win {

extern __attribute__((weak)) HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(0x80000001);
__attribute__((weak)) LSTATUS RegOpenKeyExW(HKEY, const char16_t*, uint32_t, uint32_t, HKEY* result) {
  if (result) *result = nullptr;
  return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
}
__attribute__((weak)) LSTATUS RegQueryValueExW(HKEY, const char16_t*, uint32_t*, uint32_t*, uint8_t*, uint32_t*) {
  return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
}
__attribute__((weak)) LSTATUS RegCloseKey(HKEY) { return ERROR_SUCCESS; }

}  // namespace win
