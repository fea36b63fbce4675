// Shared libraries in place of DLLs, with the Windows behaviour each call
// keeps. Module handles are dlopen handles, the win::HMODULE of
// platform/system, so GetModuleFileNameW takes them too. Every call is safe
// from any thread.
//
// Names: a file name ending in ".dll" (any case) stands for the same name
// ending in ".so" in the same folder ("/opt/b/QIR.dll" is "/opt/b/QIR.so"),
// and a name without an extension gets ".so", as Windows adds ".dll".
// Paths are built with "/".
#ifndef NIMBREL_PLATFORM_LOADER_LOADER_H_
#define NIMBREL_PLATFORM_LOADER_LOADER_H_

#include <cstdint>

#include "platform/sync/handle.h"
#include "platform/system/system.h"

namespace win {

constexpr uint32_t LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;

// Loads the library at an absolute path (never by a search), binding all its
// symbols at once and keeping them out of the global namespace (RTLD_NOW |
// RTLD_LOCAL). Loading a loaded library adds a reference and answers the same
// handle. Null with ERROR_MOD_NOT_FOUND (126) for a relative or empty name,
// a missing file or a missing dependency, ERROR_BAD_EXE_FORMAT (193) for a
// file that is no loadable library.
HMODULE LoadLibraryW(const char16_t* file_name);
// The same; `file` must be null and `flags` 0 or
// LOAD_WITH_ALTERED_SEARCH_PATH (no search happens either way), else
// ERROR_INVALID_PARAMETER.
HMODULE LoadLibraryExW(const char16_t* file_name, HANDLE file, uint32_t flags);

// Drops one reference; the library is unloaded with the last. False with
// ERROR_INVALID_HANDLE for null or a handle the system refuses.
bool FreeLibrary(HMODULE module);

// An export of that very library, by name or, when `proc_name` is at most
// 0xFFFF (MAKEINTRESOURCEA), by ordinal: ordinal N is the symbol
// "Ordinal<N>". A symbol that only a dependency of the library defines is not
// the library's own and is not answered. Null module: the program itself.
// Null with ERROR_PROC_NOT_FOUND (127) when there is no such export. The
// handle must be one this process holds, as on Windows. FARPROC is the
// generic function pointer the compiler lets callers cast without warning.
using FARPROC = void (*)();
FARPROC GetProcAddress(HMODULE module, const char* proc_name);
inline const char* MAKEINTRESOURCEA(uint16_t ordinal) {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(ordinal));
}

// The handle of a library already loaded in the process, without adding a
// reference. A name with "/" must match the library's path; a bare file name
// matches the last component of any loaded library's path or of the program,
// ignoring ASCII case, after the name rules above. Null: the program itself.
// Null with ERROR_MOD_NOT_FOUND when nothing matches.
HMODULE GetModuleHandleW(const char16_t* module_name);

}  // namespace win

#endif  // NIMBREL_PLATFORM_LOADER_LOADER_H_
