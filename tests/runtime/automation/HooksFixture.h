// A private install tree per test: "<root>/app/bin/FolinNimbrel.so" stands for
// the program's library, and a NimbrelTest variant is copied to
// "<root>/app/plug_ins/Test_Tools/Nimbrel/x64/NimbrelTest.so". A fresh tree
// per test keeps every variant a library of its own.
#ifndef NIMBREL_TESTS_RUNTIME_AUTOMATION_HOOKSFIXTURE_H_
#define NIMBREL_TESTS_RUNTIME_AUTOMATION_HOOKSFIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/loader/loader.h"
#include "platform/text/utf.h"
#include "standins/nimbreltest/NimbrelTestControl.h"
#include "tests/support/TestEnvironment.h"

namespace nimbrel::test {

struct TestLibrary {
  win::HMODULE module = nullptr;
  NimbrelTestSetFlagsFn set_flags = nullptr;
  NimbrelTestExecuteFn execute = nullptr;
  NimbrelTestTakeLogFn take_log = nullptr;

  std::string TakeLog() const {
    char buffer[4096];
    take_log(buffer, sizeof buffer);
    return buffer;
  }
};

class HooksFixture : public ::testing::Test {
 protected:
  // Copies the variant into place; answers the module path to hand the hooks.
  std::u16string Install(const std::string& variant) {
    namespace fs = std::filesystem;
    const fs::path root = MakeTempDir("hooks");
    const fs::path x64 = root / "app" / "plug_ins" / "Test_Tools" / "Nimbrel" / "x64";
    fs::create_directories(x64);
    fs::create_directories(root / "app" / "bin");
    library_path_ = (x64 / "NimbrelTest.so").string();
    fs::copy_file(BuildLibDir() / "nimbreltest" / variant / "NimbrelTest.so", library_path_);
    return text::Utf8ToUtf16((root / "app" / "bin" / "FolinNimbrel.so").string());
  }

  // A reference of the test's own to the installed library, with its
  // controls; the library stays loaded while the test holds it.
  TestLibrary Open() {
    TestLibrary lib;
    lib.module = win::LoadLibraryW(text::Utf8ToUtf16(library_path_).c_str());
    if (lib.module == nullptr) {
      ADD_FAILURE() << "cannot load " << library_path_;
      return lib;
    }
    held_.push_back(lib.module);
    lib.set_flags = reinterpret_cast<NimbrelTestSetFlagsFn>(win::GetProcAddress(lib.module, "NimbrelTest_SetFlags"));
    lib.execute = reinterpret_cast<NimbrelTestExecuteFn>(win::GetProcAddress(lib.module, "NimbrelTest_Execute"));
    lib.take_log = reinterpret_cast<NimbrelTestTakeLogFn>(win::GetProcAddress(lib.module, "NimbrelTest_TakeLog"));
    return lib;
  }

  // Whether anything in the process still holds the library.
  bool Loaded() const {
    return win::GetModuleHandleW(text::Utf8ToUtf16(library_path_).c_str()) != nullptr;
  }

  void TearDown() override {
    for (win::HMODULE m : held_) win::FreeLibrary(m);
  }

  std::string library_path_;
  std::vector<win::HMODULE> held_;
};

}  // namespace nimbrel::test

#endif  // NIMBREL_TESTS_RUNTIME_AUTOMATION_HOOKSFIXTURE_H_
