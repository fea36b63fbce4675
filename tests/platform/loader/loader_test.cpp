/*
 * Loads a small probe library and checks symbol lookup, name mapping and load errors. A
 * Windows-style name is turned into the shared library beside it, and the handle then serves
 * lookups by ordinal or by name. The probe links to a second library, which lets the tests tell
 * its own exports from symbols that are merely reachable through it. Successful loads are paired
 * with FreeLibrary, while GetModuleHandleW adds nothing to release.
 */
#include "platform/loader/loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/text/utf.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace win;
using nimbrel::text::Utf16ToUtf8;
using nimbrel::text::Utf8ToUtf16;

std::u16string Lib(const std::string& name) { return Utf8ToUtf16((nimbrel::test::BuildLibDir() / name).string()); }

using IntFn = int (*)();

TEST(Loader, ExportsByOrdinalAndByNameAreTheLibrarysOwn) {
  HMODULE lib = LoadLibraryW(Lib("LoaderProbe.dll").c_str());
  ASSERT_NE(lib, nullptr) << GetLastError();

  FARPROC ordinal = GetProcAddress(lib, MAKEINTRESOURCEA(5));
  ASSERT_NE(ordinal, nullptr);
  EXPECT_EQ(reinterpret_cast<IntFn>(ordinal)(), 5);
  FARPROC named = GetProcAddress(lib, "NamedExport");
  ASSERT_NE(named, nullptr);
  // The 43 is 40 plus the 3 from DependencyHelper, so the dependency was really loaded and bound.
  EXPECT_EQ(reinterpret_cast<IntFn>(named)(), 43);

  // dlsym itself finds the dependency's symbol through the handle; the
  // loader must not.
  ASSERT_NE(dlsym(reinterpret_cast<void*>(lib), "OnlyInDependency"), nullptr);
  struct Case {
    const char* what;
    // May hold an ordinal packed into the pointer value instead of text, so failure messages print
    // what and leave this out.
    const char* name;
  } missing[] = {
      {"missing ordinal", MAKEINTRESOURCEA(127)},
      {"ordinal 0", MAKEINTRESOURCEA(0)},
      {"missing name", "NoSuchExport"},
      {"dependency's symbol", "OnlyInDependency"},
      {"dependency's symbol the library uses", "DependencyHelper"},
      {"libc's symbol", "malloc"},
  };
  for (const Case& c : missing) {
    // Clears the error of the previous case, which would otherwise satisfy the check below.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetProcAddress(lib, c.name), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND) << c.what;
  }

  char16_t path[4096];
  uint32_t n = GetModuleFileNameW(lib, path, 4096);
  std::string file = Utf16ToUtf8(std::u16string(path, n));
  EXPECT_EQ(file.substr(file.rfind('/')), "/LoaderProbe.so");
  EXPECT_TRUE(FreeLibrary(lib));
}

TEST(Loader, NamesMapToTheSharedLibraryInTheSameFolder) {
  HMODULE lib = LoadLibraryW(Lib("LoaderProbe.dll").c_str());
  ASSERT_NE(lib, nullptr);
  for (const char* name : {"LoaderProbe.DLL", "LoaderProbe", "LoaderProbe.so"}) {
    // Loading again returns the same handle but takes another reference, so it is freed at once
    // and the first reference stays for the end of the test.
    HMODULE again = LoadLibraryExW(Lib(name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    EXPECT_EQ(again, lib) << name;
    FreeLibrary(again);
  }
  // Found by file name while loaded, without a reference of its own.
  for (const char16_t* name : {u"LoaderProbe.dll", u"loaderprobe.DLL", u"LoaderProbe"}) {
    EXPECT_EQ(GetModuleHandleW(name), lib) << Utf16ToUtf8(name);
  }
  EXPECT_EQ(GetModuleHandleW(Lib("LoaderProbe.dll").c_str()), lib);
  // With a folder in the name, a matching file name is not enough.
  EXPECT_EQ(GetModuleHandleW(u"/elsewhere/LoaderProbe.dll"), nullptr);
  EXPECT_EQ(GetModuleHandleW(u"NotLoaded.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  // Null is the program.
  char16_t path[4096];
  uint32_t n = GetModuleFileNameW(GetModuleHandleW(nullptr), path, 4096);
  EXPECT_NE(Utf16ToUtf8(std::u16string(path, n)).find("platform_loader_test"), std::string::npos);
  EXPECT_TRUE(FreeLibrary(lib));
  EXPECT_FALSE(FreeLibrary(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Loader, OnlyAbsoluteLoadableFilesLoad) {
  std::string dir = nimbrel::test::MakeTempDir("loader").string();
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load.
  std::ofstream(dir + "/Text.so") << "not a library\n";
  struct Case {
    std::u16string name;
    uint32_t error;
  } cases[] = {
      {u"LoaderProbe.dll", ERROR_MOD_NOT_FOUND},
      {u"./LoaderProbe.dll", ERROR_MOD_NOT_FOUND},
      {u"", ERROR_MOD_NOT_FOUND},
      {Lib("Missing.dll"), ERROR_MOD_NOT_FOUND},
      {Utf8ToUtf16(dir), ERROR_MOD_NOT_FOUND},
      {Utf8ToUtf16(dir + "/Text.dll"), ERROR_BAD_EXE_FORMAT},
  };
  // Text.dll maps to the existing Text.so, so its error is about the format, while the other names
  // lead to no loadable file.
  for (const Case& c : cases) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadLibraryW(c.name.c_str()), nullptr) << Utf16ToUtf8(c.name);
    EXPECT_EQ(GetLastError(), c.error) << Utf16ToUtf8(c.name);
  }
  // This file loads without flags, so the unknown flag alone causes the refusal.
  EXPECT_EQ(LoadLibraryExW(Lib("LoaderProbe.dll").c_str(), nullptr, 0x100), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
