/*
 * Checks that a registry tree exported as .reg text and imported again is the same tree, and that
 * the reader accepts or refuses the forms such text can take. Tests put values under HKCU\R, call
 * the export and import functions, and compare snapshots taken before and after; the error cases
 * look at the status, line and message of the result. The RegFile tests share that one key, so
 * their fixture removes it before each test. Import errors come in two kinds: a syntax error must
 * leave the registry untouched, while a registry error keeps what was applied before it.
 */
#include "platform/registry/RegFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/platform/registry/RegistryTestHelpers.h"
#include "tests/support/FaultHooks.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace regtest;
using win::HKEY_CURRENT_USER;

// Ends in a bare LF, so a text that joins it to CRLF lines, as ReadsTheEditorsForms does, also
// shows that the two line ends may be mixed.
constexpr char kHeader[] = "Windows Registry Editor Version 5.00\n";

class RegFile : public ::testing::Test {
 protected:
  // The result is left unchecked because R may not exist yet, and deleting a missing tree answers
  // 2.
  void SetUp() override { win::RegDeleteTreeW(HKEY_CURRENT_USER, u"R"); }
};

// Every kind of value, with names and texts beyond ASCII and data that only
// the hex form can carry.
void FillEveryType() {
  // As hex pairs with commas, 300 bytes need about 900 characters, so the export has to wrap them.
  // The cast keeps the low byte: i = 37 gives 259, stored as 3.
  Bytes long_binary;
  for (int i = 0; i < 300; ++i) long_binary.push_back(static_cast<uint8_t>(i * 7));
  // Sz gives UTF-16 bytes with a closing NUL unless told otherwise. Rows such as "no nul" and
  // "odd" hold bytes that a quoted string would not give back on import. The last key name
  // contains ] and [ and ends in a space, so the reader cannot take the first ] as the end of the
  // key line.
  const struct {
    const char16_t* key;
    const char16_t* name;
    uint32_t type;
    Bytes data;
  } values[] = {
      {u"R", u"", win::REG_SZ, Sz(u"default")},
      {u"R", u"text", win::REG_SZ, Sz(u"say \"hi\" C:\\dir\\ ; not a comment")},
      {u"R", u"Gr\u00fc\u00dfe \U0001D11E", win::REG_SZ, Sz(u"\u65e5\u672c\u8a9e \u00e9 \U0001F600")},
      {u"R", u"name \"quoted\" \\ back", win::REG_DWORD, Le(10, 4)},
      {u"R", u"empty text", win::REG_SZ, Sz(u"")},
      {u"R", u"no data", win::REG_SZ, {}},
      {u"R", u"no nul", win::REG_SZ, Sz(u"abc", false)},
      {u"R", u"odd", win::REG_SZ, {0x41, 0x00, 0x42}},
      {u"R", u"line break", win::REG_SZ, Sz(u"one\r\ntwo")},
      {u"R", u"inner nul", win::REG_SZ, Sz(std::u16string(u"a\0b", 3))},
      {u"R", u"lone surrogate", win::REG_SZ, Sz(u"x\xD800y")},
      {u"R", u"expand", win::REG_EXPAND_SZ, Sz(u"%HOME%/x")},
      {u"R", u"multi", win::REG_MULTI_SZ, Sz(std::u16string(u"a\0bc\0", 5))},
      {u"R", u"dword", win::REG_DWORD, Le(0xFFFFFFFF, 4)},
      {u"R", u"short dword", win::REG_DWORD, {1, 2, 3}},
      {u"R", u"qword", win::REG_QWORD, Le(0x8000000000000001ULL, 8)},
      {u"R", u"binary", win::REG_BINARY, long_binary},
      {u"R", u"empty binary", win::REG_BINARY, {}},
      {u"R", u"none", win::REG_NONE, {0xAB}},
      {u"R", u"big type", 0x12345678, {1, 2}},
      {u"R\\Sub \u00c4\u00f6", u"v", win::REG_DWORD, Le(1, 4)},
      {u"R\\Sub \u00c4\u00f6\\Deep ]key[ ", u"", win::REG_BINARY, {0}},
  };
  // A failed ASSERT leaves only this helper, not the test that called it.
  for (const auto& v : values) ASSERT_EQ(Put(HKEY_CURRENT_USER, v.key, v.name, v.type, v.data), 0);
  Key empty;
  // A key without values has no value line to imply it, so it survives a round trip only if the
  // export writes its bare [key] line.
  ASSERT_EQ(win::RegCreateKeyExW(HKEY_CURRENT_USER, u"R\\Empty", 0, nullptr, 0, win::KEY_READ, nullptr, empty.out(),
                                 nullptr),
            0);
}

TEST_F(RegFile, ExportThenImportKeepsEveryValueByteForByte) {
  FillEveryType();
  const Snapshot before = Take(HKEY_CURRENT_USER, u"R");
  // R, "Sub", "Deep" below it, and Empty. The count also stops the test here if FillEveryType gave
  // up early.
  ASSERT_EQ(before.size(), 4u);

  std::string text;
  win::RegFileResult r = win::ExportRegText(u"HKCU\\R", &text);
  ASSERT_TRUE(r.ok()) << r.message;
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // the header.
  EXPECT_EQ(text.rfind(kHeader, 0), 0u);
  // Most entries carry a line break at both ends, so they match whole lines and not parts of
  // longer ones. The qword 0x8000000000000001 shows the byte order: lowest byte 01 first, 80 last.
  // The three-byte dword cannot be written as dword: and falls back to hex(4), which keeps its
  // length.
  for (const char* line : {"\n[HKEY_CURRENT_USER\\R]\n", "\n@=\"default\"\n",
                           "\n\"text\"=\"say \\\"hi\\\" C:\\\\dir\\\\ ; not a comment\"\n",
                           "\n\"name \\\"quoted\\\" \\\\ back\"=dword:0000000a\n", "\n\"empty text\"=\"\"\n",
                           "\n\"qword\"=hex(b):01,00,00,00,00,00,00,80\n", "\n\"empty binary\"=hex:\n",
                           "\n\"big type\"=hex(12345678):01,02\n", "\n\"short dword\"=hex(4):01,02,03\n",
                           "\n[HKEY_CURRENT_USER\\R\\Sub \xc3\x84\xc3\xb6\\Deep ]key[ ]\n", "\n[HKEY_CURRENT_USER\\R\\Empty]\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_NE(text.find(",\\\n  "), std::string::npos) << "long data wraps onto continuation lines";
  // Measures each line in bytes without its line feed, so a letter beyond ASCII counts as two or
  // more towards the 80.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 80u);
  }

  // The tree must be gone first, or values left from FillEveryType would hide an import that wrote
  // nothing.
  ASSERT_EQ(win::RegDeleteTreeW(HKEY_CURRENT_USER, u"R"), 0);
  r = win::ImportRegText(text);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(Take(HKEY_CURRENT_USER, u"R"), before);

  std::string again;
  // The long root name must give the same text as HKCU did, and the order of keys and values must
  // not depend on how the tree was built.
  ASSERT_TRUE(win::ExportRegText(u"HKEY_CURRENT_USER\\R", &again).ok());
  EXPECT_EQ(again, text);
}

TEST_F(RegFile, FilesRoundTripAndAreMadePrivate) {
  FillEveryType();
  const Snapshot before = Take(HKEY_CURRENT_USER, u"R");
  const std::string file = (nimbrel::test::MakeTempDir("reg") / "out.reg").string();
  // The path ends in a backslash here, which must name the same key as without it.
  ASSERT_TRUE(win::ExportRegFile(u"HKCU\\R\\", file).ok());
  // Equality, not a mask: any group, other or execute bit fails the test.
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_EQ(win::RegDeleteTreeW(HKEY_CURRENT_USER, u"R"), 0);
  win::RegFileResult r = win::ImportRegFile(file);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(Take(HKEY_CURRENT_USER, u"R"), before);

  std::string unused;
  // A missing file and a missing key both answer 2, while a root that the path parser does not
  // know answers 87.
  EXPECT_EQ(win::ImportRegFile(file + ".missing").status, 2);
  EXPECT_EQ(win::ExportRegText(u"HKCU\\R\\Missing", &unused).status, 2);
  EXPECT_EQ(win::ExportRegText(u"HKEY_CLASSES_ROOT\\x", &unused).status, 87);
}

TEST_F(RegFile, ReadsTheEditorsForms) {
  // Beyond the comments and the BOM, this covers an upper-case DWORD with fewer than eight digits,
  // hex data over three lines with stray spaces and a tab, spaces around "=", and a root in lower
  // case. Deleting a value or key that is not there must be no error. The value line after
  // [-...\Doomed] must be skipped and not bring the key back.
  const std::string text = std::string("\xEF\xBB\xBF") + kHeader +
                           "\r\n"
                           "; a comment line\r\n"
                           "  ; an indented one\r\n"
                           "[HKEY_CURRENT_USER\\R\\A]\r\n"
                           "\"keep\"=\"x\"\r\n"
                           "\"drop\"=\"y\"\r\n"
                           "@=DWORD:FF\r\n"
                           "\"bin\"=hex:01,02,\\\r\n"
                           "    03,04 , 05,\\\r\n"
                           "\t06\r\n"
                           "\"exp\"=hex(2):25,00,00,00\r\n"
                           "\"spaced\" = \"v\"\r\n"
                           "[HKEY_CURRENT_USER\\R\\Doomed\\Child]\r\n"
                           "\"v\"=dword:1\r\n"
                           "[hkey_current_user\\R\\A]\r\n"
                           "\"drop\"=-\r\n"
                           "\"never there\"=-\r\n"
                           "[-HKEY_CURRENT_USER\\R\\Doomed]\r\n"
                           "\"ignored\"=\"after a delete\"\r\n"
                           "[-HKEY_CURRENT_USER\\R\\NeverThere]\r\n";
  win::RegFileResult r = win::ImportRegText(text);
  ASSERT_TRUE(r.ok()) << r.message;
  const Snapshot s = Take(HKEY_CURRENT_USER, u"R");
  ASSERT_EQ(s.size(), 2u);  // R and R\A; Doomed is gone
  const auto& a = s.at(u"\\A");
  // keep, the default value, bin, exp and spaced. "drop" was removed when the second section for
  // the same key was applied.
  EXPECT_EQ(a.size(), 5u);
  EXPECT_EQ(a.at(u"keep"), (Value{win::REG_SZ, Sz(u"x")}));
  EXPECT_EQ(a.at(u""), (Value{win::REG_DWORD, Le(0xFF, 4)}));
  EXPECT_EQ(a.at(u"bin"), (Value{win::REG_BINARY, {1, 2, 3, 4, 5, 6}}));
  EXPECT_EQ(a.at(u"exp"), (Value{win::REG_EXPAND_SZ, {0x25, 0, 0, 0}}));
  EXPECT_EQ(a.at(u"spaced"), (Value{win::REG_SZ, Sz(u"v")}));
}

TEST_F(RegFile, ReadsUtf16WithItsBom) {
  const std::u16string text =
      u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\R\\\u00dcml\u00e4ut]\r\n"
      u"\"\u540d\u524d\"=\"\u5024 \U0001D11E\"\r\n";
  std::string bytes = "\xFF\xFE";
  // Walks code units, not characters, and writes the low byte first: U+540D becomes 0D 54, and
  // U+1D11E goes out as its two surrogates, 34 D8 1E DD.
  for (char16_t u : text) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  win::RegFileResult r = win::ImportRegText(bytes);
  ASSERT_TRUE(r.ok()) << r.message;
  Value v;
  ASSERT_EQ(Get(HKEY_CURRENT_USER, u"R\\\u00dcml\u00e4ut", u"\u540d\u524d", &v), 0);
  EXPECT_EQ(v, (Value{win::REG_SZ, Sz(u"\u5024 \U0001D11E")}));
}

// "R" and `below` levels under it.
std::string DeepKey(size_t below) {
  // R itself is a level, so the path has below + 1 levels under the root: DeepKey(511) is the
  // deepest accepted and DeepKey(512) the first refused.
  std::string path = "HKEY_CURRENT_USER\\R";
  for (size_t i = 0; i < below; ++i) path += "\\k";
  return path;
}

TEST_F(RegFile, SyntaxErrorsNameTheLineAndChangeNothing) {
  const struct {
    std::string text;
    size_t line;
    const char* says;
  } cases[] = {
      {"REGEDIT4\n", 1, "first line"},
      {"", 1, "first line"},
      {std::string(kHeader) + "\"v\"=\"x\"\n", 2, "before any [key]"},
      {std::string(kHeader) + "[HKEY_CLASSES_ROOT\\x]\n", 2, "unknown root"},
      {std::string(kHeader) + "[HKEY_CURRENT_USER\\R\n", 2, "]"},
      {std::string(kHeader) + "[-HKEY_CURRENT_USER]\n", 2, "root key cannot be deleted"},
      {std::string(kHeader) + "[HKEY_CURRENT_USER\\R]\n\"v\"=dword:123456789\n", 3, "dword"},
      {std::string(kHeader) + "[HKEY_CURRENT_USER\\R]\n\"v\"=dword:xyz\n", 3, "dword"},
      {std::string(kHeader) + "[HKEY_CURRENT_USER\\R]\n\"v\"=\"open\n", 3, "closing quote"},
      {std::string(kHeader) + "[HKEY_CURRENT_USER\\R]\n\"v\"=\"a\\nb\"\n", 3, "escape"},
      {std::string(kHeader) + "[HKEY_CURRENT_USER\\R]\n\"v\"=\"a\" junk\n", 3, "after the closing quote"},
      {std::string(kHeader) + "[HKEY_CURRENT_USER\\R]\n\"v\" \"x\"\n", 3, "\"=\""},
      {std::string(kHeader) + "[HKEY_CURRENT_USER\\R]\n\"v\"=str:x\n", 3, "unknown value data"},
      {std::string(kHeader) + "[HKEY_CURRENT_USER\\R]\n\"v\"=hex(zz):01\n", 3, "hex(N)"},
      {std::string(kHeader) + "[HKEY_CURRENT_USER\\R]\n\"v\"=hex:01,2g\n", 3, "two-digit"},
      {std::string(kHeader) + "[HKEY_CURRENT_USER\\R]\n\n\"v\"=hex:01,\\\n  02,\\\n  0x3\n", 4, "two-digit"},
      {std::string(kHeader) + "[HKEY_CURRENT_USER\\R]\n\"v\"=hex:01,\\\n", 3, "end of the text"},
      {std::string(kHeader) + "[HKEY_CURRENT_USER\\R]\njunk\n", 3, "unexpected text"},
      // Deeper than a registry tree goes; the export of such a chain would be
      // a text of the square of its depth.
      {std::string(kHeader) + "[" + DeepKey(512) + "]\n", 2, "more than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    win::RegFileResult r = win::ImportRegText(c.text);
    EXPECT_EQ(r.status, win::kRegFileSyntaxError);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.message.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << r.message;
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    // R is removed only once, before the loop, so a case that created it would also fail the cases
    // after it.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"R"));  // the [key] lines before the error did nothing
  }
}

TEST_F(RegFile, KeyPathsReach512Levels) {
  win::RegFileResult r = win::ImportRegText(std::string(kHeader) + "[" + DeepKey(511) + "]\n\"v\"=\"deep\"\n");
  ASSERT_TRUE(r.ok()) << r.message;
  Value v;
  // "HKEY_CURRENT_USER\" is 18 characters, so substr(18) leaves the path below the root, as Get
  // expects it.
  EXPECT_EQ(Get(HKEY_CURRENT_USER, nimbrel::text::Utf8ToUtf16(DeepKey(511).substr(18)), u"v", &v), 0);
}

TEST_F(RegFile, RegistryErrorsStopTheImportAtTheirLine) {
  // The variable has to change before the reset for the machine hive to be read-only in what
  // follows.
  unsetenv("BREVANT_MACHINE_REGISTRY_WRITABLE");
  win::testing::ResetRegistryForTests();
  win::RegFileResult r = win::ImportRegText(std::string(kHeader) +
                                            "\n[HKEY_CURRENT_USER\\R]\n\"v\"=\"x\"\n\n"
                                            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\R]\n\"w\"=\"y\"\n");
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.line, 6u);
  EXPECT_NE(r.message.find("access denied"), std::string::npos) << r.message;
  Value v;
  EXPECT_EQ(Get(HKEY_CURRENT_USER, u"R", u"v", &v), 0);  // applied up to there

  win::testing::SetRegistryFaultHook(nimbrel::test::FailCalls(112, {"RegSetValueExW"}, 1, 1));
  r = win::ImportRegText(std::string(kHeader) + "[HKEY_CURRENT_USER\\R]\n\"a\"=\"1\"\n\"b\"=\"2\"\n");
  EXPECT_EQ(r.status, 112);
  EXPECT_EQ(r.line, 4u);
  EXPECT_NE(r.message.find("\"b\""), std::string::npos) << r.message;
}

TEST(RegistryPath, RootsAndForms) {
  // A root name must end at a backslash or at the end of the text, so HKCUX is not HKCU followed
  // by X. One trailing backslash is dropped, and a bare root gives an empty sub-key.
  const struct {
    const char16_t* text;
    bool ok;
    win::HKEY root;
    const char16_t* sub;
  } cases[] = {
      {u"HKCU\\Software\\X", true, win::HKEY_CURRENT_USER, u"Software\\X"},
      {u"hkey_current_user\\Software\\", true, win::HKEY_CURRENT_USER, u"Software"},
      {u"HKLM", true, win::HKEY_LOCAL_MACHINE, u""},
      {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\P", true, win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\P"},
      {u"HKCR\\x", false, nullptr, u""},
      {u"HKCUX\\x", false, nullptr, u""},
      {u"", false, nullptr, u""},
  };
  for (const auto& c : cases) {
    win::HKEY root = nullptr;
    std::u16string sub;
    EXPECT_EQ(win::ParseRegistryPath(c.text, &root, &sub), c.ok) << nimbrel::text::Utf16ToUtf8(c.text);
    // Nothing is promised about root and sub after a refusal, so they are compared only on
    // success.
    if (c.ok) {
      EXPECT_EQ(root, c.root);
      EXPECT_EQ(sub, c.sub);
    }
  }
}

}  // namespace
