/*
 * Checks how the product edition is chosen and how the synchronizer's channel names are built on
 * it, with registry values and temporary folders that the tests set up themselves.
 * DecideInstalledEdition is given a folder directly, while the channel folder and the process-wide
 * edition are tried against this program's own module directory. Answers can outlive a test
 * through per-process caches, so the fixture clears both the product keys and the caches around
 * each test, and the table-driven tests do the same before each row. The last tests go one level
 * down, to the user path: its size limit and what its absence does to the names.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/loader/loader.h"
#include "platform/pipe/PipeName.h"
#include "platform/text/utf.h"
#include "runtime/base/KQException.h"
#include "runtime/base/KQModulePath.h"
#include "synchronizer/names/ChannelNames.h"
#include "synchronizer/names/InstalledEdition.h"
#include "tests/support/RegistryTestUtil.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::test::ScopedEnv;
using nimbrel::text::Utf16ToUtf8;
using nimbrel::text::Utf8ToUtf16;

constexpr char16_t kViewerKey[] = u"Software\\Brevant\\Folinar Parvue\\ZD\\InstallPath";
constexpr char16_t kFullKey[] = u"Software\\Brevant\\Brevant Folinar\\ZD\\InstallPath";
constexpr char16_t kInstallerKey[] = u"SOFTWARE\\Brevant\\Brevant Folinar\\ZD\\Installer";

std::string Text(const KQString& s) { return s.getUtf8(); }

// Sets an install path; null leaves it absent.
void SetInstallPath(const char16_t* key, const char* path) {
  // The path goes into the key's unnamed value. An empty string is still written, which keeps
  // "present but empty" apart from "absent"; the edition table has a row for each.
  if (path != nullptr) nimbrel::test::SetText(win::HKEY_LOCAL_MACHINE, key, u"", Utf8ToUtf16(path));
}

void SetInstallerValue(const char16_t* name, uint32_t value) {
  nimbrel::test::SetDword(win::HKEY_LOCAL_MACHINE, kInstallerKey, name, value);
}

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Keys and caches have to go together: with the keys alone cleared, an edition detected earlier
  // would still be returned.
  static void Reset() {
    nimbrel::test::ClearProductKeys();
    nimbrel::testing::ResetInstalledEditionCaches();
  }
};

TEST_F(NamesTest, EditionFollowsTheInstallPaths) {
  const fs::path root = nimbrel::test::MakeTempDir("edition");
  const std::string viewer = (root / "Parvue").string(), full = (root / "Folinar").string();
  fs::create_directories(root / "Folinar" / "bin");
  fs::create_directories(root / "Parvue" / "bin");
  fs::create_directories(root / "other");
  // This executable makes the last table row meaningful: the file is there, yet without App-V
  // loaded it must not turn the answer into Folinar.
  std::ofstream(root / "other" / "Folinar.exe") << "";
  // Drops the six letters of "Parvue" and appends them in capitals, so ".../Parvue" becomes
  // ".../PARVUE" and only the last folder differs in case.
  const std::string upper_viewer = viewer.substr(0, viewer.size() - 6) + "PARVUE";
  std::string backslashed = full;
  for (char& c : backslashed) {
    if (c == '/') c = '\\';
  }
  // The path pointers borrow from the strings above, which must outlive the table. A null path
  // means the value is not written.
  struct Case {
    const char* what;
    const char* viewer_path;
    const char* full_path;
    std::string folder;
    const char* edition;
  } cases[] = {
      {"under the viewer, case differs", upper_viewer.c_str(), nullptr, viewer + "/bin/", "Parvue"},
      {"under the full product", nullptr, full.c_str(), full + "/bin/", "Folinar"},
      {"both set, under the full product", viewer.c_str(), full.c_str(), full + "/bin/", "Folinar"},
      {"both set, under the viewer", viewer.c_str(), full.c_str(), viewer + "/bin/", "Parvue"},
      {"an empty value never matches", nullptr, "", full + "/bin/", "Parvue"},
      {"backslashes stand for slashes", nullptr, backslashed.c_str(), full + "/bin/", "Folinar"},
      {"under neither", viewer.c_str(), full.c_str(), (root / "other").string() + "/", "Parvue"},
      {"no values at all", nullptr, nullptr, full + "/bin/", "Parvue"},
      {"no Folinar.exe rule without App-V", nullptr, nullptr, (root / "other").string() + "/", "Parvue"},
  };
  for (const Case& c : cases) {
    // Without this, a row with a null path would inherit the value written by an earlier row.
    Reset();
    SetInstallPath(kViewerKey, c.viewer_path);
    SetInstallPath(kFullKey, c.full_path);
    KQString folder(c.folder.c_str());
    EXPECT_EQ(Text(DecideInstalledEdition(folder)), c.edition) << c.what;
  }

  Reset();
  // A DWORD sits where the path text belongs. The folder lies under the full product, so reading
  // the value as a path could not be mistaken for the expected fallback to Parvue.
  nimbrel::test::SetDword(win::HKEY_LOCAL_MACHINE, kFullKey, u"", 1);
  EXPECT_EQ(Text(DecideInstalledEdition(KQString((full + "/bin/").c_str()))), "Parvue") << "a value that is no text";
}

TEST_F(NamesTest, UnderAppVTheHostExecutableDecides) {
  const fs::path root = nimbrel::test::MakeTempDir("appv");
  fs::create_directories(root / "with");
  fs::create_directories(root / "without");
  std::ofstream(root / "with" / "Folinar.exe") << "";
  const std::u16string library =
      Utf8ToUtf16((nimbrel::test::BuildLibDir() / "appv" / "AppVEntSubsystems64.so").string());
  // The module must stay loaded across all three decisions below, as its presence is what brings
  // the executable rule into play.
  win::HMODULE appv = win::LoadLibraryW(library.c_str());
  ASSERT_NE(appv, nullptr);
  EXPECT_EQ(Text(DecideInstalledEdition(KQString(((root / "with").string() + "/").c_str()))), "Folinar");
  EXPECT_EQ(Text(DecideInstalledEdition(KQString(((root / "without").string() + "/").c_str()))), "Parvue");
  // Sets the two rules against each other: the folder holds Folinar.exe, which alone gave Folinar
  // above, but it is now also the viewer's install path.
  SetInstallPath(kViewerKey, (root / "with").c_str());
  EXPECT_EQ(Text(DecideInstalledEdition(KQString(((root / "with").string() + "/").c_str()))), "Parvue")
      << "the install paths come first";
  // Unloading keeps App-V from showing in later tests of the same process, which expect the
  // executable rule to be off.
  win::FreeLibrary(appv);
}

// The edition part of the channel folder, for this test program's own folder.
std::string FolderEdition() {
  const std::string folder = Text(GetSynchronizerChannelFolder());
  const std::string tail = "\\Synchronizer\\";
  EXPECT_GE(folder.size(), tail.size());
  // For a folder ending in "\ZD\Parvue\Synchronizer\", cutting the 14 characters of the tail
  // leaves "\ZD\Parvue", and the text after the last backslash is "Parvue".
  const std::string head = folder.substr(0, folder.size() - tail.size());
  return head.substr(head.rfind('\\') + 1);
}

TEST_F(NamesTest, InstallerValuesComeBeforeTheInstallPaths) {
  const std::string here = Text(KQGetModuleDirectory());
  struct Case {
    const char* what;
    int single_client;  // -1: no installer key
    int full_installed;  // -1: absent
    const char* edition;
  } cases[] = {
      {"no installer key", -1, -1, "Folinar"},
      {"not single-client", 0, 0, "Folinar"},
      {"single-client without the full product", 1, 0, "Parvue"},
      {"single-client, full product value absent", 1, -1, "Parvue"},
      {"single-client with the full product", 1, 1, "Folinar"},
  };
  for (const Case& c : cases) {
    Reset();
    // The full product's path is this program's own folder, so the install paths alone would give
    // Folinar in each row. A Parvue result can therefore come only from the installer values.
    SetInstallPath(kFullKey, here.c_str());
    if (c.single_client >= 0) SetInstallerValue(u"bIsSingleClientApp", c.single_client);
    if (c.full_installed >= 0) SetInstallerValue(u"bIsSCFolinAppInstalled", c.full_installed);
    EXPECT_EQ(FolderEdition(), c.edition) << c.what;
    EXPECT_EQ(IsSingleClientApp(), c.single_client == 1) << c.what;
    // An absent value counts as not installed: the row 1, -1 expects true because -1 != 1, while
    // 1, 1 expects false.
    EXPECT_EQ(IsSingleClientWithoutFullApp(), c.single_client == 1 && c.full_installed != 1) << c.what;
  }

  // Each folder built for a single-client installation reads whether the full
  // product is installed again.
  Reset();
  SetInstallPath(kFullKey, here.c_str());
  SetInstallerValue(u"bIsSingleClientApp", 1);
  SetInstallerValue(u"bIsSCFolinAppInstalled", 0);
  EXPECT_EQ(FolderEdition(), "Parvue");
  // There is no Reset between the two checks, so a remembered value would still give Parvue here.
  SetInstallerValue(u"bIsSCFolinAppInstalled", 1);
  EXPECT_EQ(FolderEdition(), "Folinar");
}

TEST_F(NamesTest, TheEditionIsDecidedOncePerProcess) {
  SetInstallPath(kFullKey, Text(KQGetModuleDirectory()).c_str());
  EXPECT_EQ(Text(DetectInstalledEdition()), "Folinar");
  // Clears the keys but deliberately not the caches. A new decision without keys would be Parvue,
  // so the second Folinar shows that the first answer was kept.
  nimbrel::test::ClearProductKeys();
  EXPECT_EQ(Text(DetectInstalledEdition()), "Folinar");
}

TEST_F(NamesTest, ChannelNamesLieBelowLocalLowAndMeetThePipeLayer) {
  // XDG_DATA_HOME must be set by now, since a std::string cannot be built from a null pointer.
  const std::string low = std::string(std::getenv("XDG_DATA_HOME")) + "/brevant/Low";
  // The fixture has removed the keys, hence the Parvue part. The home part keeps its slashes and
  // the rest is joined with backslashes.
  const std::string folder = low + "\\Brevant\\Folinar\\ZD\\Parvue\\Synchronizer\\";
  EXPECT_EQ(Text(GetSynchronizerChannelFolder()), folder);
  const KQString commands = GetCommandsChannelName(), notification = GetNotificationChannelName();
  EXPECT_EQ(commands.encoding(), KQString::Utf16);
  EXPECT_EQ(Text(commands), folder + "Commands");
  EXPECT_EQ(Text(notification), folder + "Notification");

  // Each becomes a pipe of its own, in the private pipe folder.
  nimbrel::platform::PipePath a, b;
  ASSERT_EQ(nimbrel::platform::ResolvePipeName(u"\\\\.\\pipe\\" + std::u16string(commands.getWide()), &a), 0u);
  ASSERT_EQ(nimbrel::platform::ResolvePipeName(u"\\\\.\\pipe\\" + std::u16string(notification.getWide()), &b), 0u);
  EXPECT_NE(a.socket, b.socket);
}

TEST_F(NamesTest, TheUserPathIsBoundedAndNulEnded) {
  const std::u16string low = Utf8ToUtf16(std::string(std::getenv("XDG_DATA_HOME")) + "/brevant/Low");
  const uint32_t fit = static_cast<uint32_t>(low.size() + 1);
  // Four units beyond the stated size act as a guard. With a path of 20 units, fit is 21 and the
  // buffer has 25; the second call is told 20, so index 20 is the first unit it must leave alone.
  std::u16string buffer(fit + 4, u'x');
  EXPECT_EQ(GetLocalAppDataLowPath(buffer.data(), fit), win::S_OK);
  EXPECT_EQ(std::u16string(buffer.c_str()), low);
  buffer.assign(fit + 4, u'x');
  EXPECT_EQ(GetLocalAppDataLowPath(buffer.data(), fit - 1), win::E_INVALIDARG) << "no room for the NUL";
  EXPECT_EQ(buffer[0], u'\0');
  EXPECT_EQ(buffer[fit - 1], u'x') << "nothing written past the size";
  EXPECT_EQ(GetLocalAppDataLowPath(nullptr, 260), win::E_INVALIDARG);
}

TEST_F(NamesTest, NoUserPathMeansNoNames) {
  const fs::path root = nimbrel::test::MakeTempDir("nopath");
  std::ofstream(root / "file") << "";
  const std::string blocked = (root / "file" / "data").string();   // its folder cannot be made
  // LocalLow does not fit 260 units.
  const std::string too_long = (root / std::string(150, 'd') / std::string(150, 'e')).string();
  // The second path holds two names of 150 characters, 301 with their separator, so it is past 260
  // before the root is even counted.
  for (const std::string& data : {blocked, too_long}) {
    ScopedEnv env("XDG_DATA_HOME", data);
    // A try block gives access to the exception, whose message is checked as well as its type.
    try {
      GetCommandsChannelName();
      ADD_FAILURE() << "no exception for " << data;
    } catch (const KQException& e) {
      EXPECT_EQ(Text(e.getMessage()), "Unable to find user path");
    }
    EXPECT_THROW(GetNotificationChannelName(), KQException);
  }
}

}  // namespace
