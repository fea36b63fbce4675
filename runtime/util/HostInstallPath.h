// Where the host application is installed, as its installer recorded it.
#ifndef NIMBREL_RUNTIME_UTIL_HOSTINSTALLPATH_H_
#define NIMBREL_RUNTIME_UTIL_HOSTINSTALLPATH_H_

#include <cstdint>
#include <string>

// Reads the value "Path" of the HKEY_LOCAL_MACHINE key
// "Software\Microsoft\Windows\CurrentVersion\App Paths\Folinar.exe" (at
// most 260 UTF-16 units) into `*out`, up to its first NUL, and returns 1.
// Returns 0 with `*out` unchanged when the key or the value is missing or
// the value is larger.
int32_t GetHostInstallPath(std::u16string* out);

#endif  // NIMBREL_RUNTIME_UTIL_HOSTINSTALLPATH_H_
