/*
 * Plants raw values in a test registry, calls the settings readers and writers, and compares both
 * the return code and the out parameter. The fixture clears the product keys before each test,
 * because stored values would otherwise carry over from one test to the next. Plain reads that
 * answer 0 must leave the out parameter as it was, so the tests load it with a marker first. The
 * last tests cover the two block upload switches and a machine policy whose answer also depends on
 * earlier calls in the same process.
 */
#include "runtime/settings/RegistrySettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/registry/registry.h"
#include "tests/support/RegistryTestUtil.h"
#include "tests/support/TestEnvironment.h"

namespace {

using nimbrel::test::SetDword;
using nimbrel::test::SetRawValue;
using nimbrel::test::SetText;
using win::HKEY_CURRENT_USER;
using win::HKEY_LOCAL_MACHINE;

// Section names are appended to this directly, with no separator added here.
const std::u16string kRoot = kSettingsRoot;
const std::u16string kExperiment = u"JUVExperiments\\cOutlookBlockUpload";

class RegistrySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { nimbrel::test::ClearProductKeys(); }
};

// Bytes are taken in little-endian order whatever the stored type: {1, 2, 3, 4} reads as
// 0x04030201, and {0x34, 0x12} is padded with zeros to 0x1234. Data longer than four bytes is
// refused rather than cut, so the qword 1 does not read as 1.
TEST_F(RegistrySettingsTest, DwordReadsTakeAnyValueOfAtMostFourBytes) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
    std::optional<uint32_t> dword;  // nullopt: cannot be read
  };
  const Case cases[] = {
      {"dword", win::REG_DWORD, {7, 0, 0, 0}, 7},
      {"binary of four non-zero bytes", win::REG_BINARY, {1, 2, 3, 4}, 0x04030201},
      {"two bytes, zero-extended", win::REG_BINARY, {0x34, 0x12}, 0x1234},
      {"text longer than four bytes", win::REG_SZ, {'1', 0, '2', 0, 0, 0}, std::nullopt},
      {"qword", win::REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SetRawValue(HKEY_CURRENT_USER, kRoot + u"Sec", u"v", c.type, c.data);
    // 0xDEAD and 9 are values that no case can yield, so a reader that writes its out parameter on
    // failure is caught.
    uint32_t dword = 0xDEAD;
    uint16_t boolean = 9;
    EXPECT_EQ(ReadRegistryDword(u"Sec", u"v", dword), c.dword ? 1 : 0) << c.name;
    EXPECT_EQ(ReadRegistryBool(u"Sec", u"v", boolean), c.dword ? 1 : 0) << c.name;
    EXPECT_EQ(dword, c.dword.value_or(0xDEAD)) << c.name;
    // The boolean reader reduces a non-zero value to 1: 0x1234 gives 1, not its low 16 bits.
    EXPECT_EQ(boolean, c.dword ? (*c.dword != 0 ? 1 : 0) : 9) << c.name;
  }
  // A missing value and a missing section look the same to the caller: both answer 0 and keep the
  // 5.
  uint32_t untouched = 5;
  EXPECT_EQ(ReadRegistryDword(u"Sec", u"missing", untouched), 0);
  EXPECT_EQ(ReadRegistryDword(u"NoSuchSection", u"v", untouched), 0);
  EXPECT_EQ(untouched, 5u);
}

TEST_F(RegistrySettingsTest, MachineDwordReadsTheMachineHive) {
  SetDword(HKEY_LOCAL_MACHINE, kRoot + u"Sec", u"iValue", 42);
  uint32_t value = 0;
  EXPECT_EQ(ReadMachineRegistryDword(u"Sec", u"iValue", value), 1);
  EXPECT_EQ(value, 42u);
  // The value exists in the machine hive alone, so the user reader must miss it instead of falling
  // back to the other hive.
  EXPECT_EQ(ReadRegistryDword(u"Sec", u"iValue", value), 0);
}

TEST_F(RegistrySettingsTest, StringReads) {
  std::u16string out = u"untouched";
  EXPECT_EQ(ReadRegistryString(u"Kelm", u"tMasterURL", out), 0);
  EXPECT_EQ(out, u"untouched");

  // A stored empty text counts as found: the answer is 1 and the old content of out is replaced,
  // unlike the missing value above.
  SetText(HKEY_CURRENT_USER, kRoot + u"Kelm", u"tEmpty", u"");
  EXPECT_EQ(ReadRegistryString(u"Kelm", u"tEmpty", out), 1);
  EXPECT_EQ(out, u"");

  // The text ends at the first NUL unit or the data's end; type is ignored.
  SetRawValue(HKEY_CURRENT_USER, kRoot + u"Kelm", u"tNoNul", win::REG_BINARY, {'a', 0, 'b', 0});
  EXPECT_EQ(ReadRegistryString(u"Kelm", u"tNoNul", out), 1);
  EXPECT_EQ(out, u"ab");
  // These eight bytes are the units a, NUL, b, NUL, so the read stops after the first.
  SetRawValue(HKEY_CURRENT_USER, kRoot + u"Kelm", u"tInner", win::REG_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0});
  EXPECT_EQ(ReadRegistryString(u"Kelm", u"tInner", out), 1);
  EXPECT_EQ(out, u"a");
  SetText(HKEY_CURRENT_USER, kRoot + u"Kelm", u"tName", u"J\u00FCrgen \U0001F600");
  // Stored as tName and read as TNAME: value names match without regard to case.
  EXPECT_EQ(ReadRegistryString(u"Kelm", u"TNAME", out), 1);
  EXPECT_EQ(out, u"J\u00FCrgen \U0001F600");
}

// A checked read tells a missing key or value from a store that cannot be
// read (here one that cannot be opened); the plain read answers 0 for both.
TEST_F(RegistrySettingsTest, CheckedStringReadTellsAbsentFromUnreadable) {
  SetText(HKEY_CURRENT_USER, kRoot + u"Kelm", u"tName", u"Ann");
  SetText(HKEY_CURRENT_USER, kRoot + u"Kelm", u"tEmpty", u"");
  std::u16string out = u"untouched";
  int32_t error = 0;
  EXPECT_EQ(ReadRegistryStringChecked(u"Kelm", u"tName", out, &error), RegistryRead::kFound);
  EXPECT_EQ(out, u"Ann");
  EXPECT_EQ(ReadRegistryStringChecked(u"Kelm", u"tEmpty", out), RegistryRead::kFound);
  EXPECT_EQ(out, u"");
  out = u"untouched";
  EXPECT_EQ(ReadRegistryStringChecked(u"Kelm", u"tMissing", out, &error), RegistryRead::kAbsent);
  EXPECT_EQ(ReadRegistryStringChecked(u"NoSuchSection", u"tName", out, &error), RegistryRead::kAbsent);
  // Neither absent read may touch out, and absence is no error, so the code stays 0 as well.
  EXPECT_EQ(out, u"untouched");
  EXPECT_EQ(error, 0);
  std::string utf8;
  // A stored empty text wins over the fallback. A missing value takes the fallback and still
  // counts as success.
  EXPECT_TRUE(ReadRegistryUtf8Or(u"Kelm", u"tEmpty", "fallback", &utf8));
  EXPECT_EQ(utf8, "");
  EXPECT_TRUE(ReadRegistryUtf8Or(u"Kelm", u"tMissing", "fallback", &utf8));
  EXPECT_EQ(utf8, "fallback");

  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config, nullptr);
  // Copied because the setenv call below may invalidate the pointer that getenv returned.
  const std::string saved = config;
  const std::filesystem::path blocked = nimbrel::test::MakeTempDir("blocked");
  // A regular file takes the name of the store's folder, so opening the store fails whatever
  // rights the test runs with.
  std::ofstream(blocked / "brevant") << "a file where the store's folder would be";
  setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
  // The reset is needed for the new XDG_CONFIG_HOME to take effect on the next read.
  win::testing::ResetRegistryForTests();
  EXPECT_EQ(ReadRegistryStringChecked(u"Kelm", u"tName", out, &error), RegistryRead::kFailed);
  EXPECT_EQ(error, static_cast<int32_t>(win::ERROR_CANTOPEN));
  EXPECT_EQ(ReadRegistryString(u"Kelm", u"tName", out), 0);
  EXPECT_EQ(out, u"untouched");
  // An unreadable store answers false, yet the fallback is still delivered, so the caller has a
  // usable text either way.
  EXPECT_FALSE(ReadRegistryUtf8Or(u"Kelm", u"tName", "fallback", &utf8));
  EXPECT_EQ(utf8, "fallback");
  // Put back before the test ends, since later tests share this process and its environment. The
  // last read finds tName again, which shows that the value outlived both resets.
  setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  win::testing::ResetRegistryForTests();
  EXPECT_EQ(ReadRegistryStringChecked(u"Kelm", u"tName", out), RegistryRead::kFound);
}

TEST_F(RegistrySettingsTest, WriteStrings) {
  EXPECT_EQ(WriteRegistryStrings(u"ShareIdentity", {{u"tEmail", u"a@b.example"}, {u"tFirstName", u"Ann"}}), 1);
  std::u16string out;
  EXPECT_EQ(ReadRegistryString(u"ShareIdentity", u"tEmail", out), 1);
  EXPECT_EQ(out, u"a@b.example");
  EXPECT_EQ(ReadRegistryString(u"ShareIdentity", u"tFirstName", out), 1);
  EXPECT_EQ(out, u"Ann");

  // Stored as REG_SZ with the terminating NUL.
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegOpenKeyExW(HKEY_CURRENT_USER, (kRoot + u"ShareIdentity").c_str(), 0, win::KEY_READ, &key), 0);
  uint32_t type = 0, size = 0;
  // A null data pointer asks for the type and size without copying the value.
  EXPECT_EQ(win::RegQueryValueExW(key, u"tFirstName", nullptr, &type, nullptr, &size), 0);
  win::RegCloseKey(key);
  EXPECT_EQ(type, win::REG_SZ);
  // Ann takes three UTF-16 units plus the NUL, four units of two bytes each.
  EXPECT_EQ(size, 8u);

  // An empty map writes nothing and answers 0, but the key now exists.
  EXPECT_EQ(WriteRegistryStrings(u"Fresh\\Section", {}), 0);
  ASSERT_EQ(win::RegOpenKeyExW(HKEY_CURRENT_USER, (kRoot + u"Fresh\\Section").c_str(), 0, win::KEY_READ, &key), 0);
  win::RegCloseKey(key);
}

// The preference is on by default. A stored enable value of 0 turns it off, and so does viewer
// mode 1, even when enable is 1 or missing. Viewer mode 2 leaves it on.
TEST_F(RegistrySettingsTest, BlockUploadPreference) {
  struct Case {
    std::optional<uint32_t> enable, viewer_mode;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true}, {0u, std::nullopt, false}, {7u, std::nullopt, true},
      {1u, 1u, false},                    {1u, 2u, true},            {std::nullopt, 1u, false},
  };
  for (const auto& c : cases) {
    // SetUp runs once per test, not per case. Without this, a value from the previous case would
    // stand in for one that this case leaves out.
    nimbrel::test::ClearProductKeys();
    if (c.enable) SetDword(HKEY_CURRENT_USER, kRoot + u"PXGeneral", u"bEnableOutlookBlockUpload", *c.enable);
    if (c.viewer_mode) SetDword(HKEY_CURRENT_USER, kRoot + u"PXGeneral", u"iSendAsLinkAddinParvueMode", *c.viewer_mode);
    EXPECT_EQ(IsBlockUploadPreferenceOn(), c.on) << c.enable.value_or(99) << "/" << c.viewer_mode.value_or(99);
  }
}

// On needs all three values: locale and geo non-zero (3 will do) and a variant of at least 2. The
// variant 0xFFFFFFFF must count as off, as it does when read as the signed number -1.
TEST_F(RegistrySettingsTest, BlockUploadExperiment) {
  struct Case {
    std::optional<uint32_t> locale, geo, variant;
    bool on;
  };
  const Case cases[] = {
      {1u, 1u, 2u, true},           {1u, 1u, 5u, true},          {1u, 1u, 1u, false},
      {1u, 1u, 0xFFFFFFFFu, false},  {1u, 0u, 2u, false},         {std::nullopt, 1u, 2u, false},
      {1u, std::nullopt, 2u, false}, {1u, 1u, std::nullopt, false}, {3u, 1u, 2u, true},
  };
  for (const auto& c : cases) {
    nimbrel::test::ClearProductKeys();
    // The section is a two-level key below the settings root.
    const std::u16string key = kRoot + u"JUVExperiments\\cOutlookBlockUpload";
    if (c.locale) SetDword(HKEY_CURRENT_USER, key, u"bIsApplicableForCurrentLocale", *c.locale);
    if (c.geo) SetDword(HKEY_CURRENT_USER, key, u"bIsApplicableForCurrentGeo", *c.geo);
    if (c.variant) SetDword(HKEY_CURRENT_USER, key, u"iVariant", *c.variant);
    EXPECT_EQ(IsBlockUploadExperimentOn(), c.on)
        << c.locale.value_or(99) << "/" << c.geo.value_or(99) << "/" << c.variant.value_or(99);
  }
}

// The order of the steps matters, because the function remembers the last value it read. The first
// check expects the default, so no earlier test in this process may have read a 0. Once 0 has been
// read, deleting the value does not bring the default back.
TEST_F(RegistrySettingsTest, InstantLinkPolicyKeepsTheLastValueRead) {
  EXPECT_TRUE(IsInstantLinkAllowedByPolicy());  // no key at all
  SetDword(HKEY_LOCAL_MACHINE, kInstantLinkPolicyKey, u"bNimbrelInstantLink", 1);
  EXPECT_TRUE(IsInstantLinkAllowedByPolicy());
  SetDword(HKEY_LOCAL_MACHINE, kInstantLinkPolicyKey, u"bNimbrelInstantLink", 0);
  EXPECT_FALSE(IsInstantLinkAllowedByPolicy());
  nimbrel::test::DeleteValue(HKEY_LOCAL_MACHINE, kInstantLinkPolicyKey, u"bNimbrelInstantLink");
  EXPECT_FALSE(IsInstantLinkAllowedByPolicy());
  nimbrel::test::ClearProductKeys();
  EXPECT_FALSE(IsInstantLinkAllowedByPolicy());
  // Only the user hive holds it: not a policy.
  SetDword(HKEY_CURRENT_USER, kInstantLinkPolicyKey, u"bNimbrelInstantLink", 1);
  // The remembered answer is 0 here, so reading the 1 in the user hive would show up as true.
  EXPECT_FALSE(IsInstantLinkAllowedByPolicy());
}

}  // namespace
