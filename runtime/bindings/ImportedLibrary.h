// A library the program imports by ordinal, found as the Windows loader finds
// an import: next to the module that holds this code (the program's own
// library, or a test program that links the code statically). It is loaded on
// first use and kept until the process ends, so procedures taken from it stay
// valid through exit.
#ifndef NIMBREL_RUNTIME_BINDINGS_IMPORTEDLIBRARY_H_
#define NIMBREL_RUNTIME_BINDINGS_IMPORTEDLIBRARY_H_

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/loader/loader.h"

class ImportedLibrary {
 public:
  // `file_name` is a bare name such as u"QIR.dll"; it must outlive the object.
  explicit constexpr ImportedLibrary(const char16_t* file_name) : file_name_(file_name) {}
  ImportedLibrary(const ImportedLibrary&) = delete;
  ImportedLibrary& operator=(const ImportedLibrary&) = delete;

  // The library's handle; null when it is not there or cannot be loaded (it is
  // tried once).
  win::HMODULE GetHandle();
  // The export of that ordinal, null when the library or the export is missing.
  win::FARPROC GetOrdinal(uint16_t ordinal);

  // Full path of `file_name` in the folder of the module holding this code;
  // empty when that module's path cannot be had.
  static std::u16string PathNextToThisModule(const char16_t* file_name);

 private:
  const char16_t* file_name_;
  std::once_flag once_;
  win::HMODULE module_ = nullptr;
};

#endif  // NIMBREL_RUNTIME_BINDINGS_IMPORTEDLIBRARY_H_
