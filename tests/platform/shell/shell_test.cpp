/*
 * Checks folder lookup and URL opening against a controlled environment. The folder tests set
 * variables through a scoped guard and compare the returned paths and directory modes, also
 * calling the lookup through the loaded library. The URL tests install a small script as the
 * opener; it records its arguments in a file that the fixture waits for and reads. Refused calls
 * are checked by their code and by that file staying absent.
 */
#include "platform/shell/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/loader/loader.h"
#include "platform/text/utf.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace win;
namespace fs = std::filesystem;
using nimbrel::text::Utf16ToUtf8;

// Sets (or unsets, for null) a variable for the scope of the object.
class ScopedEnv {
 public:
  // The old value is copied because setenv may invalidate what getenv returned. The name is kept
  // as a bare pointer, so it must outlive the object; the callers pass literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Returns the folder as UTF-8, or nullopt on failure. The pointer starts as a non-null marker, so
// the null check proves that a failing call clears it. On success the caller owns the string and
// frees it with CoTaskMemFree.
std::optional<std::string> Folder(const KNOWNFOLDERID& id) {
  char16_t* path = reinterpret_cast<char16_t*>(1);
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
  if (FAILED(hr)) {
    EXPECT_EQ(path, nullptr);
    return std::nullopt;
  }
  std::string text = Utf16ToUtf8(path);
  CoTaskMemFree(path);
  return text;
}

TEST(Shell, KnownFoldersFollowTheEnvironment) {
  std::string root = nimbrel::test::MakeTempDir("folders").string();
  std::string data = root + "/data", home = root + "/home";
  // An absolute XDG_DATA_HOME wins over HOME in the first row. The second leaves it unset and
  // falls back to HOME, and the third shows that relative values count as unset for both
  // variables.
  struct Case {
    const char* xdg_data;
    const char* home;
    const char* common;
    std::string local, low, common_files;
  } cases[] = {
      {data.c_str(), home.c_str(), "/opt/common", data + "/brevant", data + "/brevant/Low", "/opt/common"},
      {nullptr, home.c_str(), nullptr, home + "/.local/share/brevant", home + "/.local/share/brevant/Low",
       "/usr/lib/brevant/common"},
      {"relative/data", home.c_str(), "relative", home + "/.local/share/brevant", home + "/.local/share/brevant/Low",
       "/usr/lib/brevant/common"},
  };
  for (const Case& c : cases) {
    ScopedEnv x("XDG_DATA_HOME", c.xdg_data), h("HOME", c.home), b("BREVANT_COMMON_FILES", c.common);
    EXPECT_EQ(Folder(FOLDERID_LocalAppData), c.local);
    EXPECT_EQ(Folder(FOLDERID_LocalAppDataLow), c.low);
    EXPECT_EQ(Folder(FOLDERID_ProgramFilesCommonX86), c.common_files);
    struct stat st;
    ASSERT_EQ(stat(c.low.c_str(), &st), 0) << "per-user folders exist once asked for";
    // The mask drops the file type bits, leaving permissions that must admit the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(fs::exists("/opt/common")) << "the common folder is only named";

  KNOWNFOLDERID unknown = FOLDERID_LocalAppData;
  // Flipping one bit of the last byte makes an id that matches the known one everywhere else, so a
  // lookup comparing only a prefix would wrongly accept it.
  unknown.Data4[7] ^= 1;
  EXPECT_EQ(Folder(unknown), std::nullopt);
  char16_t* path = nullptr;
  EXPECT_EQ(SHGetKnownFolderPath(unknown, 0, nullptr, &path), E_INVALIDARG);
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, reinterpret_cast<HANDLE>(4), &path), E_INVALIDARG);
}

TEST(Shell, SystemFolderHoldsTheShellLibrary) {
  char16_t dir[1024];
  uint32_t n = GetSystemDirectoryW(dir, 1024);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(fs::path(Utf16ToUtf8(std::u16string(dir, n))), fs::canonical(nimbrel::test::BuildLibDir()));
  char16_t tiny[4];
  // On success the result is the length without the terminator, but for a buffer that is too small
  // it is the size needed with it, hence n + 1.
  EXPECT_EQ(GetSystemDirectoryW(tiny, 4), n + 1);

  // The known-folder call reached as a caller does: by path and by name.
  std::u16string shell32 = std::u16string(dir, n) + u"/Shell32.dll";
  HMODULE lib = LoadLibraryW(shell32.c_str());
  ASSERT_NE(lib, nullptr) << GetLastError();
  using Fn = HRESULT (*)(const KNOWNFOLDERID&, uint32_t, HANDLE, char16_t**);
  auto fn = reinterpret_cast<Fn>(GetProcAddress(lib, "SHGetKnownFolderPath"));
  ASSERT_NE(fn, nullptr);
  char16_t* path = nullptr;
  ASSERT_EQ(fn(FOLDERID_LocalAppDataLow, 0, nullptr, &path), S_OK);
  EXPECT_EQ(Utf16ToUtf8(path), Folder(FOLDERID_LocalAppDataLow));
  CoTaskMemFree(path);
  FreeLibrary(lib);
}

class ShellExecute : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = nimbrel::test::MakeTempDir("opener");
    fs::path script = dir_ / "opener";
    // The script writes the argument count, then each argument on its own line. It writes to a
    // temporary name and renames it, so whoever sees opener.out sees it complete.
    std::ofstream(script) << "#!/bin/sh\n"
                             "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$0.tmp\"\n"
                             "mv \"$0.tmp\" \"$0.out\"\n";
    fs::permissions(script, fs::perms::owner_all);
    win::testing::SetUrlOpener(script.string());
  }
  // The hook lives outside the fixture, so it is reset to keep this test's script from leaking
  // into the next one.
  void TearDown() override { win::testing::SetUrlOpener(""); }

  // What the opener was given, once it has run.
  std::string Seen() {
    fs::path out = dir_ / "opener.out";
    // The opener runs in its own process, so its output is awaited for up to 500 * 10 ms = 5 s. If
    // it never appears, the stream fails to open and the result is an empty string, which fails
    // the caller's comparison.
    for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    // Removing the file makes the next call in the same test wait for fresh output instead of
    // rereading this one.
    fs::remove(out);
    return text.str();
  }

  fs::path dir_;
};

// ShellExecute returns a number dressed as an HINSTANCE: above 32 means success, otherwise it is
// an error code.
intptr_t Code(HINSTANCE h) { return reinterpret_cast<intptr_t>(h); }

TEST_F(ShellExecute, HandsAnHttpsUrlAsOneArgument) {
  // The substitutions, pipe and quotes would be altered or split if a shell ever parsed the URL; a
  // count of 1 and unchanged text show that none did.
  const char* url = "https://files.example.test/sent?x=1&y=$(id);`id`|'q'";
  EXPECT_GT(Code(ShellExecuteA(nullptr, "open", url, nullptr, nullptr, SW_SHOWNORMAL)), 32);
  EXPECT_EQ(Seen(), std::string("1\n") + url + "\n");
  // A null operation counts as open and empty parameters as none. The scheme matches in any case,
  // yet the URL is passed on as written.
  EXPECT_GT(Code(ShellExecuteA(nullptr, nullptr, "HTTPS://Example.test", "", nullptr, SW_SHOWNORMAL)), 32);
  EXPECT_EQ(Seen(), "1\nHTTPS://Example.test\n");
}

TEST_F(ShellExecute, RefusesAnythingElse) {
  struct Case {
    const char* operation;
    const char* file;
    const char* parameters;
  } cases[] = {
      {"open", "http://example.test/", nullptr},
      {"open", "file:///etc/passwd", nullptr},
      {"open", "javascript:alert(1)", nullptr},
      {"open", "relative/page.html", nullptr},
      {"open", "/usr/bin/id", nullptr},
      {"open", "", nullptr},
      {"open", nullptr, nullptr},
      {"open", "https://", nullptr},
      {"open", "https:///path", nullptr},
      {"open", " https://example.test/", nullptr},
      {"open", "https://example.test/a b", nullptr},
      {"open", "https://example.test/a\tb", nullptr},
      {"open", "https://example.test/a\nb", nullptr},
      {"open", "https://example.test/\x01", nullptr},
      {"open", "https://example.test/\x7f", nullptr},
      {"print", "https://example.test/", nullptr},
      {"opennow", "https://example.test/", nullptr},
      {"open", "https://example.test/", "--new-window"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Code(ShellExecuteA(nullptr, c.operation, c.file, c.parameters, nullptr, SW_SHOWNORMAL)),
              static_cast<intptr_t>(SE_ERR_NOASSOC))
        << (c.file ? c.file : "(null)");
  }
  // A wrongly started opener would need a moment to write its file, so an immediate check could
  // pass by being too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(dir_ / "opener.out")) << "nothing was started";

  // With an acceptable URL but no opener at the path, the code changes from SE_ERR_NOASSOC to
  // SE_ERR_FNF, which separates a refused request from a failed start.
  win::testing::SetUrlOpener((dir_ / "missing").string());
  EXPECT_EQ(Code(ShellExecuteA(nullptr, "open", "https://example.test/", nullptr, nullptr, SW_SHOWNORMAL)),
            static_cast<intptr_t>(SE_ERR_FNF));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Without the hook, the environment names the opener; a value that is no
// absolute path starts nothing at all, rather than the browser.
TEST_F(ShellExecute, TheEnvironmentNamesTheOpener) {
  // SetUp installed the hook, which takes precedence, so it must be cleared before the variable
  // can have effect.
  win::testing::SetUrlOpener("");
  const std::string script = (dir_ / "opener").string();
  {
    ScopedEnv opener("BREVANT_URL_OPENER", script.c_str());
    EXPECT_GT(Code(ShellExecuteA(nullptr, "open", "https://example.test/a", nullptr, nullptr, SW_SHOWNORMAL)), 32);
    EXPECT_EQ(Seen(), "1\nhttps://example.test/a\n");
    // The hook comes first.
    win::testing::SetUrlOpener((dir_ / "missing").string());
    EXPECT_EQ(Code(ShellExecuteA(nullptr, "open", "https://example.test/b", nullptr, nullptr, SW_SHOWNORMAL)),
              static_cast<intptr_t>(SE_ERR_FNF));
    win::testing::SetUrlOpener("");
  }
  for (const char* relative : {"opener", "./opener", "xdg-open"}) {
    ScopedEnv opener("BREVANT_URL_OPENER", relative);
    // PATH now leads to the directory that holds the script, so a search for "opener" would find
    // and run it. The failure shows that no such search takes place.
    ScopedEnv path("PATH", dir_.c_str());
    EXPECT_EQ(Code(ShellExecuteA(nullptr, "open", "https://example.test/c", nullptr, nullptr, SW_SHOWNORMAL)),
              static_cast<intptr_t>(SE_ERR_FNF))
        << relative;
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(dir_ / "opener.out")) << "nothing was started";
}

}  // namespace
