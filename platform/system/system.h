// Time, errors, thread and process ids, modules and debug output, with the
// Windows behaviour each call keeps.
#ifndef NIMBREL_PLATFORM_SYSTEM_SYSTEM_H_
#define NIMBREL_PLATFORM_SYSTEM_SYSTEM_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace win {

constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_INVALID_DATA = 13;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
constexpr uint32_t ERROR_NO_DATA = 232;
constexpr uint32_t ERROR_MORE_DATA = 234;
constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
constexpr uint32_t ERROR_NOT_FOUND = 1168;

// Generic access rights, shared by every kind of handle that takes them.
constexpr uint32_t GENERIC_ALL = 0x10000000;
constexpr uint32_t GENERIC_EXECUTE = 0x20000000;
constexpr uint32_t GENERIC_WRITE = 0x40000000;
constexpr uint32_t GENERIC_READ = 0x80000000;

// Per-thread last error, as GetLastError/SetLastError.
uint32_t GetLastError();
void SetLastError(uint32_t error);

// 100-ns intervals since 1601-01-01 UTC, split in two halves as on Windows.
struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};
void GetSystemTimeAsFileTime(FILETIME* out);
uint64_t FileTimeToUInt64(const FILETIME& ft);
FILETIME UInt64ToFileTime(uint64_t value);
// Offset between the FILETIME epoch (1601) and the Unix epoch, in 100 ns.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// Milliseconds since an arbitrary start, monotonic.
uint64_t GetTickCount64();
// Monotonic counter and its frequency (counts per second); both always succeed.
bool QueryPerformanceCounter(int64_t* count);
bool QueryPerformanceFrequency(int64_t* frequency);

uint32_t GetCurrentThreadId();
uint32_t GetCurrentProcessId();
void Sleep(uint32_t milliseconds);

// A loaded module. Handles of GetModuleHandleExW and of the loader are the
// same kind, so GetModuleFileNameW takes either.
struct Module_;
using HMODULE = Module_*;

constexpr uint32_t GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
constexpr uint32_t GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;

// With FLAG_FROM_ADDRESS, the module that holds the address `name` points
// into. Only that form is offered. False with ERROR_MOD_NOT_FOUND when the
// address lies in no module.
bool GetModuleHandleExW(uint32_t flags, const void* name, HMODULE* module);
// Full path of the module (null: the program), UTF-16, NUL-ended. Returns the
// units written without the NUL; when the buffer is too small the path is cut,
// NUL-ended, and ERROR_INSUFFICIENT_BUFFER is set with the size as result.
// 0 on failure.
uint32_t GetModuleFileNameW(HMODULE module, char16_t* buffer, uint32_t size);

// The user's SID text: "S-1-22-1-<uid>".
std::u16string GetCurrentUserSidString();

// Debugger output. Written to standard error only when the environment holds
// NIMBREL_DEBUG_OUTPUT=1; otherwise dropped. Callers never pass secrets.
void OutputDebugStringW(const char16_t* text);
void OutputDebugStringA(const char* text);

namespace testing {
// Receives every debug text (UTF-8) whatever NIMBREL_DEBUG_OUTPUT says; pass
// an empty function to stop.
void SetDebugOutputSink(std::function<void(std::string_view)> sink);
}  // namespace testing

}  // namespace win

#endif  // NIMBREL_PLATFORM_SYSTEM_SYSTEM_H_
