// The Tool Help process snapshot: the processes of the current user, each
// with its id and executable file name (the last component of its program's
// path, without a " (deleted)" mark). Processes of other users and those
// whose program cannot be read (kernel threads) are not listed. Every call
// is safe from any thread.
#ifndef NIMBREL_PLATFORM_PROCESS_TOOLHELP_H_
#define NIMBREL_PLATFORM_PROCESS_TOOLHELP_H_

#include <cstdint>

#include "platform/sync/handle.h"
#include "platform/system/system.h"

namespace win {

constexpr uint32_t TH32CS_SNAPPROCESS = 0x00000002;
constexpr uint32_t MAX_PATH = 260;
constexpr uint32_t ERROR_NO_MORE_FILES = 18;
constexpr uint32_t ERROR_BAD_LENGTH = 24;

struct PROCESSENTRY32W {
  uint32_t dwSize;  // set by the caller to sizeof(PROCESSENTRY32W)
  uint32_t th32ProcessID;
  char16_t szExeFile[MAX_PATH];  // NUL-ended, cut to MAX_PATH - 1 units
};

// Takes the list at once. Only TH32CS_SNAPPROCESS is offered (other flags:
// ERROR_INVALID_PARAMETER); `process_id` is ignored, as Windows does for
// that flag. INVALID_HANDLE_VALUE on failure. The handle is closed with
// CloseHandle; it cannot be waited on.
HANDLE CreateToolhelp32Snapshot(uint32_t flags, uint32_t process_id);

// The first entry, or the next one. False with ERROR_BAD_LENGTH when dwSize
// is smaller than the structure, ERROR_NO_MORE_FILES after the last entry,
// ERROR_INVALID_HANDLE for a handle that is not a snapshot.
bool Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
bool Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);

}  // namespace win

#endif  // NIMBREL_PLATFORM_PROCESS_TOOLHELP_H_
