/*
 * Finds a DLL beside the module that contains this code, loads it once and resolves its exports by
 * ordinal. GetOrdinal() goes through GetHandle(), whose once_flag makes concurrent first uses
 * share a single load.
 */
#include "runtime/bindings/ImportedLibrary.h"

#include "platform/system/system.h"

namespace {
// Its address names the module that holds this code.
const char kModuleMarker = 0;
}  // namespace

std::u16string ImportedLibrary::PathNextToThisModule(const char16_t* file_name) {
  win::HMODULE self = nullptr;
  // The reference count is left unchanged, so self needs no FreeLibrary.
  if (!win::GetModuleHandleExW(win::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   win::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               &kModuleMarker, &self)) {
    return std::u16string();
  }
  std::u16string path(4096, u'\0');
  uint32_t n = win::GetModuleFileNameW(self, path.data(), static_cast<uint32_t>(path.size()));
  // A result equal to the buffer size means the path was cut short, so it is refused.
  if (n == 0 || n >= path.size()) return std::u16string();
  path.resize(n);
  size_t slash = path.find_last_of(u"/\\");
  if (slash == std::u16string::npos) return std::u16string();
  // Keeps the separator: "C:\app\main.dll" becomes "C:\app\", ready for the file name.
  path.resize(slash + 1);
  return path + file_name;
}

win::HMODULE ImportedLibrary::GetHandle() {
  std::call_once(once_, [this] {
    std::u16string path = PathNextToThisModule(file_name_);
    if (!path.empty()) module_ = win::LoadLibraryW(path.c_str());
  });
  return module_;
}

win::FARPROC ImportedLibrary::GetOrdinal(uint16_t ordinal) {
  win::HMODULE module = GetHandle();
  if (module == nullptr) return nullptr;
  return win::GetProcAddress(module, win::MAKEINTRESOURCEA(ordinal));
}
