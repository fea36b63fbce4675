/*
 * Answers folder queries and starts a browser through POSIX calls, reporting the outcome in
 * Windows codes. A known-folder id becomes a UTF-8 path taken from the environment, the password
 * database or a fixed default; per-user folders are then created on disk, and the path is
 * converted to UTF-16. The system folder comes from the loader's record of the library holding
 * this code. Opening a URL checks it first, then picks the opener from the mutex-guarded override,
 * the environment or a fixed path, in that order.
 */
#include "platform/shell/shell.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/process/ChildProcess.h"
#include "platform/text/ascii.h"
#include "platform/text/utf.h"

namespace win {
namespace {

bool SameId(const KNOWNFOLDERID& a, const KNOWNFOLDERID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

std::string AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

std::string DataHome() {
  std::string xdg = AbsoluteVariable("XDG_DATA_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = AbsoluteVariable("HOME");
  if (home.empty()) {
    passwd* pw = getpwuid(geteuid());
    if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') home = pw->pw_dir;
  }
  // An empty home stays empty, so the caller can report failure instead of using /.local/share at
  // the root.
  return home.empty() ? home : home + "/.local/share";
}

// Makes every missing level with mode 0700; a Windows error code.
uint32_t MakeFolders(const std::string& dir) {
  // The search starts past the root slash, so /a/b makes /a and then /a/b; the last round finds no
  // slash and takes the whole string.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string level = dir.substr(0, slash);
    if (mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
    }
    if (slash == std::string::npos) break;
  }
  // EEXIST above also covers a plain file of that name, so this check is what proves the last
  // level is a directory.
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
}

// An absolute https URL with a host; no byte that could split it or hide
// part of it from the user.
bool IsOpenableUrl(const char* file) {
  if (file == nullptr) return false;
  std::string_view url(file);
  constexpr std::string_view kScheme = "https://";
  if (!nimbrel::text::StartsWithIgnoreAsciiCase(url, kScheme)) return false;
  // Read as unsigned, since where char is signed the UTF-8 bytes from 0x80 up would compare as
  // negative and be refused.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  size_t host_end = url.find_first_of("/?#", kScheme.size());
  return (host_end == std::string_view::npos ? url.size() : host_end) > kScheme.size();
}

std::mutex& OpenerMutex() {
  static std::mutex m;
  return m;
}
std::string& Opener() {
  static std::string opener;
  return opener;
}

HINSTANCE Result(uint32_t code) { return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(code)); }

}  // namespace

HRESULT SHGetKnownFolderPath(const KNOWNFOLDERID& folder_id, uint32_t, HANDLE token, char16_t** path) {
  if (path == nullptr) return E_INVALIDARG;
  *path = nullptr;
  if (token != nullptr) return E_INVALIDARG;
  std::string folder;
  bool per_user = true;
  if (SameId(folder_id, FOLDERID_LocalAppData) || SameId(folder_id, FOLDERID_LocalAppDataLow)) {
    std::string data = DataHome();
    if (data.empty()) return E_FAIL;
    folder = data + "/brevant";
    if (SameId(folder_id, FOLDERID_LocalAppDataLow)) folder += "/Low";
  } else if (SameId(folder_id, FOLDERID_ProgramFilesCommonX86)) {
    folder = AbsoluteVariable("BREVANT_COMMON_FILES");
    if (folder.empty()) folder = "/usr/lib/brevant/common";
    per_user = false;
  } else {
    return E_INVALIDARG;
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (per_user) {
    if (uint32_t error = MakeFolders(folder); error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
  }
  std::u16string wide = nimbrel::text::Utf8ToUtf16(folder);
  // Must come from malloc, because CoTaskMemFree releases it with free; the extra unit holds the
  // NUL.
  auto* out = static_cast<char16_t*>(std::malloc((wide.size() + 1) * sizeof(char16_t)));
  if (out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  *path = out;
  return S_OK;
}

void CoTaskMemFree(void* memory) { std::free(memory); }

uint32_t GetSystemDirectoryW(char16_t* buffer, uint32_t size) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&GetSystemDirectoryW), &info) == 0 || info.dli_fname == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::string library = info.dli_fname;
  char resolved[PATH_MAX];
  // Symbolic links are resolved to give the folder of the real file; if that fails, the loader's
  // name is used as it stands.
  if (realpath(library.c_str(), resolved) != nullptr) library = resolved;
  size_t slash = library.rfind('/');
  if (slash == std::string::npos) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  std::u16string dir = nimbrel::text::Utf8ToUtf16(library.substr(0, slash == 0 ? 1 : slash));
  // For /usr/lib, which is 8 units, a size of 8 answers 9, and a size of 9 writes the text and
  // answers 8.
  if (buffer == nullptr || size < dir.size() + 1) return static_cast<uint32_t>(dir.size() + 1);
  std::memcpy(buffer, dir.c_str(), (dir.size() + 1) * sizeof(char16_t));
  return static_cast<uint32_t>(dir.size());
}

HINSTANCE ShellExecuteA(void*, const char* operation, const char* file, const char* parameters, const char*, int) {
  bool open = operation == nullptr || nimbrel::text::EqualsIgnoreAsciiCase(operation, "open");
  if (!open || (parameters != nullptr && parameters[0] != '\0') || !IsOpenableUrl(file)) {
    SetLastError(ERROR_NO_ASSOCIATION);
    return Result(SE_ERR_NOASSOC);
  }
  std::string opener;
  {
    // Copied under the lock, so a concurrent SetUrlOpener cannot change the string in use and the
    // lock is free again before the process starts.
    std::lock_guard<std::mutex> lock(OpenerMutex());
    opener = Opener();
  }
  if (opener.empty()) {
    const char* named = std::getenv("BREVANT_URL_OPENER");
    opener = named != nullptr && named[0] != '\0' ? named : "/usr/bin/xdg-open";
  }
  // A user who named another program never gets the browser instead.
  if (opener.front() != '/') {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return Result(SE_ERR_FNF);
  }
  std::shared_ptr<nimbrel::platform::ChildProcess> child;
  uint32_t error = nimbrel::platform::ChildProcess::Spawn("ShellExecuteA", opener, {opener, file}, false, &child);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    // A code above 32 would read as success, so 87 becomes 31 while 2 passes through; the last
    // error keeps the exact code.
    return Result(error <= 32 ? error : SE_ERR_NOASSOC);
  }
  return Result(42);  // not waited for: the reaper takes it once it ends
}

namespace testing {
void SetUrlOpener(const std::string& program) {
  std::lock_guard<std::mutex> lock(OpenerMutex());
  Opener() = program;
}
}  // namespace testing

}  // namespace win
