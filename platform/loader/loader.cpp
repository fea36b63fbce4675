/*
 * Puts dlopen, dlsym and the loader's list of loaded objects behind the Windows library calls.
 * Loading and looking up both send names through MapName, so they follow the same rules. Reference
 * counts are left to the loader, and no state is kept here between calls. Failures answer null or
 * false with the last error set.
 */
#include "platform/loader/loader.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/text/ascii.h"
#include "platform/text/utf.h"

namespace win {
namespace {

// "X.dll" -> "X.so"; "X" -> "X.so"; any other name as given.
std::string MapName(const char16_t* name) {
  std::string path = nimbrel::text::Utf16ToUtf8(name);
  // Only the last component is looked at, so dots in folders do not count: "/opt/v1.2/core"
  // becomes "/opt/v1.2/core.so", "libx.so.1" stays as it is, and a path ending in "/" gets nothing
  // added.
  size_t slash = path.rfind('/');
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  if (nimbrel::text::EndsWithIgnoreAsciiCase(file, ".dll")) {
    path.replace(path.size() - 4, 4, ".so");
  } else if (!file.empty() && file.find('.') == std::string::npos) {
    path += ".so";
  }
  return path;
}

HMODULE ProgramHandle() { return reinterpret_cast<HMODULE>(dlopen(nullptr, RTLD_LAZY)); }

link_map* MapOf(HMODULE module) {
  link_map* map = nullptr;
  if (dlinfo(reinterpret_cast<void*>(module), RTLD_DI_LINKMAP, &map) != 0) return nullptr;
  return map;
}

HMODULE Failed(uint32_t error) {
  SetLastError(error);
  return nullptr;
}

}  // namespace

HMODULE LoadLibraryW(const char16_t* file_name) { return LoadLibraryExW(file_name, nullptr, 0); }

HMODULE LoadLibraryExW(const char16_t* file_name, HANDLE file, uint32_t flags) {
  if (file != nullptr || (flags & ~LOAD_WITH_ALTERED_SEARCH_PATH) != 0) return Failed(ERROR_INVALID_PARAMETER);
  if (file_name == nullptr) return Failed(ERROR_MOD_NOT_FOUND);
  std::string path = MapName(file_name);
  if (path.empty() || path[0] != '/') return Failed(ERROR_MOD_NOT_FOUND);
  struct stat st;
  // Checked before dlopen, which explains its failures only as text, so that an absent file is
  // told apart from one that cannot be loaded.
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return Failed(ERROR_MOD_NOT_FOUND);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // The file is there; a dependency that is not reads as a missing module.
    const char* why = dlerror();
    // RTLD_NOW makes an unresolved symbol fail here too; its text differs, so it reads as
    // ERROR_BAD_EXE_FORMAT.
    bool missing = why != nullptr && std::string(why).find("cannot open shared object file") != std::string::npos;
    return Failed(missing ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
  }
  return reinterpret_cast<HMODULE>(handle);
}

bool FreeLibrary(HMODULE module) {
  if (module == nullptr || dlclose(reinterpret_cast<void*>(module)) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

FARPROC GetProcAddress(HMODULE module, const char* proc_name) {
  if (proc_name == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (module == nullptr) module = ProgramHandle();
  std::string symbol;
  uintptr_t value = reinterpret_cast<uintptr_t>(proc_name);
  // A value this small is a number, not an address, and must not be read as a string: 7 becomes
  // "Ordinal7". `symbol` is declared outside the block because proc_name then points into it.
  // Ordinal 0 equals null and was turned away above.
  if (value <= 0xFFFF) {
    symbol = "Ordinal" + std::to_string(value);
    proc_name = symbol.c_str();
  }
  dlerror();
  void* address = dlsym(reinterpret_cast<void*>(module), proc_name);
  // dlsym on a handle also searches the library's dependencies; only a
  // definition in the library itself is its export.
  Dl_info info;
  link_map* owner = nullptr;
  // A loaded object has one link_map, so comparing the pointers tells whose symbol was found.
  // Asking a library that merely uses malloc for "malloc" finds the C library's, whose map
  // differs, and gives ERROR_PROC_NOT_FOUND.
  if (address == nullptr ||
      dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 || owner == nullptr ||
      owner != MapOf(module)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(address);
}

HMODULE GetModuleHandleW(const char16_t* module_name) {
  if (module_name == nullptr) return ProgramHandle();
  const std::string wanted = MapName(module_name);
  const bool by_path = wanted.find('/') != std::string::npos;

  struct Search {
    const std::string* wanted;
    bool by_path;
    std::string program;
    std::string found;
    bool program_found = false;
  } search{&wanted, by_path, std::string(), std::string()};
  char exe[PATH_MAX];
  // The loader lists the program under an empty name, so its path comes from here. readlink adds
  // no terminator, hence the explicit length; if it fails, the program is left out of the search.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) search.program.assign(exe, static_cast<size_t>(n));

  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        const bool is_program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
        std::string path = is_program ? s->program : std::string(info->dlpi_name);
        if (path.empty()) return 0;
        bool match;
        if (s->by_path) {
          match = path == *s->wanted;
        } else {
          size_t slash = path.rfind('/');
          match = nimbrel::text::EqualsIgnoreAsciiCase(slash == std::string::npos ? path : path.substr(slash + 1),
                                                      *s->wanted);
        }
        if (!match) return 0;
        s->found = path;
        s->program_found = is_program;
        return 1;
      },
      &search);

  if (search.program_found) return ProgramHandle();
  if (search.found.empty()) return Failed(ERROR_MOD_NOT_FOUND);
  // RTLD_NOLOAD loads nothing: if the library was unloaded since the walk, this gives null.
  void* handle = dlopen(search.found.c_str(), RTLD_NOLOAD | RTLD_LAZY);
  if (handle == nullptr) return Failed(ERROR_MOD_NOT_FOUND);
  dlclose(handle);  // the reference RTLD_NOLOAD added: the library stays loaded
  return reinterpret_cast<HMODULE>(handle);
}

}  // namespace win
