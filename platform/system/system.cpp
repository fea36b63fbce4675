/*
 * Answers Windows-style system calls from Linux facilities: the POSIX clocks, the dynamic loader,
 * /proc and a thread-local error slot. One monotonic nanosecond clock feeds both the tick count
 * and the performance counter, so the two advance together. Debug text of either width ends as
 * UTF-8 in one routine, which hands it to a process-wide sink under a mutex and, when enabled, to
 * standard error.
 */
#include "platform/system/system.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/text/utf.h"

namespace win {
namespace {

thread_local uint32_t t_last_error = ERROR_SUCCESS;

// The mutex and the sink are built on first use, so debug output from another file's static
// initialiser finds them ready.
std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

bool DebugToStderr() {
  // Read once per process: a later change of the variable has no effect.
  static const bool on = [] {
    const char* v = std::getenv("NIMBREL_DEBUG_OUTPUT");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

void EmitDebug(std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    // The sink runs with the mutex held, so it must not emit debug text or replace the sink
    // itself. In return, no call to the old sink is still running once SetDebugOutputSink returns.
    if (Sink()) Sink()(text);
  }
  if (DebugToStderr()) {
    // The newline is joined to the text first so that a single fwrite carries the line, and lines
    // of different threads do not mix.
    std::string line(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

uint32_t GetLastError() { return t_last_error; }
void SetLastError(uint32_t error) { t_last_error = error; }

void GetSystemTimeAsFileTime(FILETIME* out) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Seconds become 10,000,000 units each and nanoseconds are divided by 100: 1 s and 500 ns after
  // the Unix epoch add 10,000,005.
  uint64_t v = kFileTimeUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * 10000000ULL +
               static_cast<uint64_t>(ts.tv_nsec) / 100;
  *out = UInt64ToFileTime(v);
}

uint64_t FileTimeToUInt64(const FILETIME& ft) {
  // The high half is widened before the shift, which would be undefined on 32 bits. High 1 and low
  // 2 give 0x100000002.
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME UInt64ToFileTime(uint64_t value) {
  return FILETIME{static_cast<uint32_t>(value & 0xFFFFFFFFu), static_cast<uint32_t>(value >> 32)};
}

uint64_t GetTickCount64() { return static_cast<uint64_t>(MonotonicNanos() / 1000000); }

bool QueryPerformanceCounter(int64_t* count) {
  *count = MonotonicNanos();
  return true;
}

bool QueryPerformanceFrequency(int64_t* frequency) {
  *frequency = 1000000000;
  return true;
}

uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }
uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }
void Sleep(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

bool GetModuleHandleExW(uint32_t flags, const void* name, HMODULE* module) {
  if (module == nullptr || (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Dl_info info{};
  if (dladdr(name, &info) == 0 || info.dli_fname == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  // Reopen by name without loading: yields the module's own handle.
  void* handle = dlopen(info.dli_fname, RTLD_NOLOAD | RTLD_LAZY);
  // Null here means the path could not be matched to a loaded library.
  if (handle == nullptr) handle = dlopen(nullptr, RTLD_LAZY);  // the program itself
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  // The dlopen above took a reference. Dropping it leaves the count as it was, so the handle lasts
  // only while something else keeps the module loaded; without the flag the caller owns that
  // reference.
  if (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) dlclose(handle);
  *module = reinterpret_cast<HMODULE>(handle);
  return true;
}

uint32_t GetModuleFileNameW(HMODULE module, char16_t* buffer, uint32_t size) {
  std::string path;
  if (module != nullptr) {
    link_map* map = nullptr;
    if (dlinfo(reinterpret_cast<void*>(module), RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    if (map->l_name != nullptr) path = map->l_name;
  }
  if (path.empty()) {  // the program: its link map has no name
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    // readlink adds no NUL, so its result is the only source of the length.
    path.assign(exe, static_cast<size_t>(n));
  } else if (path[0] != '/') {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) path = resolved;
  }
  std::u16string wide = nimbrel::text::Utf8ToUtf16(path);
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // One more unit is needed for the NUL: a 10-unit path needs size 11. With size 5, 4 units and
  // the NUL are written and 5 is returned, a value success never gives because it returns at most
  // size - 1.
  if (wide.size() + 1 > size) {
    std::memcpy(buffer, wide.data(), (size - 1) * sizeof(char16_t));
    buffer[size - 1] = u'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, wide.data(), wide.size() * sizeof(char16_t));
  buffer[wide.size()] = u'\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<uint32_t>(wide.size());
}

std::u16string GetCurrentUserSidString() {
  return nimbrel::text::Utf8ToUtf16("S-1-22-1-" + std::to_string(getuid()));
}

void OutputDebugStringW(const char16_t* text) {
  // Null is dropped here because a string view cannot be built from it.
  if (text == nullptr) return;
  EmitDebug(nimbrel::text::Utf16ToUtf8(text));
}

void OutputDebugStringA(const char* text) {
  if (text == nullptr) return;
  EmitDebug(text);
}

namespace testing {
void SetDebugOutputSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}
}  // namespace testing

}  // namespace win
