/*
 * Tests the win:: registry calls against their SQLite stores: one for HKEY_CURRENT_USER under the
 * config home, one for HKEY_LOCAL_MACHINE that stays read-only unless an environment variable
 * opens it. Most tests write through one call and read back through another, or look at the store
 * file with a separate SQLite connection. The registry's state is shared by the whole process, so
 * environment changes are followed by a reset, which also invalidates handles opened earlier. The
 * later tests hold locks, alter the store from outside and fork processes to check that values
 * survive contention and a new set-up.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/platform/registry/RegistryTestHelpers.h"
#include "tests/platform/registry/StoreLock.h"
#include "tests/support/FaultHooks.h"
#include "tests/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using namespace regtest;
using win::HKEY_CURRENT_USER;
using win::HKEY_LOCAL_MACHINE;

// Written as plain numbers, so a changed constant in the registry header would not quietly change
// what these tests expect.
constexpr win::LSTATUS kOk = 0;
constexpr win::LSTATUS kNotFound = 2;
constexpr win::LSTATUS kDenied = 5;
constexpr win::LSTATUS kBadHandle = 6;
constexpr win::LSTATUS kBadParam = 87;
constexpr win::LSTATUS kMoreData = 234;
constexpr win::LSTATUS kNoMoreItems = 259;
constexpr win::LSTATUS kKeyDeleted = 1018;

// The mask drops the file type and keeps the permission bits. A file that cannot be examined gives
// 0, which matches none of the modes expected here.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The answer of `sql` (a pragma) on its own connection to `store`.
std::string StorePragma(const fs::path& store, const char* sql) {
  sqlite3* db = nullptr;
  std::string answer;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      // The column text belongs to the statement and dies with it, so it is copied before the
      // finalize below.
      answer = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    // The statement goes before the connection, because sqlite3_close refuses to close while one
    // is still open. A null statement is harmless here.
    sqlite3_finalize(s);
  }
  // Also needed after a failed open, which usually still hands back a connection object.
  sqlite3_close(db);
  return answer;
}

std::string JournalMode(const fs::path& store) { return StorePragma(store, "PRAGMA journal_mode"); }

// Reads the variable at each call, so the path follows a setenv made inside a test. Both paths
// need their variable to be set.
fs::path UserStore() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "brevant" / "registry.sqlite"; }
fs::path MachineStore() { return fs::path(std::getenv("BREVANT_MACHINE_REGISTRY")); }

// The variable alone is not enough: the reset makes the next call look at it afresh. It also ends
// handles on the user hive, so a caller must not go on using any opened before.
void SetMachineWritable(bool writable) {
  if (writable) {
    setenv("BREVANT_MACHINE_REGISTRY_WRITABLE", "1", 1);
  } else {
    unsetenv("BREVANT_MACHINE_REGISTRY_WRITABLE");
  }
  win::testing::ResetRegistryForTests();
}

// Gives each test an empty HKCU\Test and an open handle on it. A test that resets the registry has
// to close or release test_, since the reset leaves that handle dead.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Left unchecked, since the key may not exist. Deleting before creating is what makes the key
    // empty: the create call would otherwise open an old one with its values.
    win::RegDeleteTreeW(HKEY_CURRENT_USER, u"Test");
    ASSERT_EQ(win::RegCreateKeyExW(HKEY_CURRENT_USER, u"Test", 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, test_.out(),
                                   nullptr),
              kOk);
  }
  // The hook belongs to the process, so failures still pending would otherwise hit the SetUp of
  // the next test.
  void TearDown() override { win::testing::SetRegistryFaultHook(nullptr); }

  Key test_;  // HKCU\Test, empty at the start of each test
};

TEST_F(Registry, TypesAreKeptAsRawBytes) {
  Bytes all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<uint8_t>(i));
  // Several rows have data that does not fit the type: text of three bytes, a DWORD of one byte, a
  // type number with no name. The store must neither pad, cut nor refuse them.
  const struct {
    const char16_t* name;
    uint32_t type;
    Bytes data;
  } cases[] = {
      {u"sz", win::REG_SZ, Sz(u"h\u00e9llo \U0001D11E")},
      {u"sz no nul", win::REG_SZ, Sz(u"abc", false)},
      {u"sz odd", win::REG_SZ, {0x41, 0x00, 0x42}},
      {u"sz empty", win::REG_SZ, {}},
      {u"dword", win::REG_DWORD, Le(0xDEADBEEF, 4)},
      {u"dword short", win::REG_DWORD, {7}},
      {u"qword", win::REG_QWORD, Le(0x0102030405060708ULL, 8)},
      {u"binary", win::REG_BINARY, all_bytes},
      {u"binary empty", win::REG_BINARY, {}},
      {u"multi", win::REG_MULTI_SZ, Sz(std::u16string(u"a\0b\0", 4))},
      {u"none", win::REG_NONE, {1, 2}},
      {u"odd type", 0xFFFFFFFFu, {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nimbrel::text::Utf16ToUtf8(c.name));
    // For the empty rows data() may be null, which is accepted because the size is 0.
    ASSERT_EQ(win::RegSetValueExW(test_.get(), c.name, 0, c.type, c.data.data(), static_cast<uint32_t>(c.data.size())),
              kOk);
    uint32_t type = 0, size = 0;
    // Without a buffer the call only reports type and size, and answers success rather than 234.
    ASSERT_EQ(win::RegQueryValueExW(test_.get(), c.name, nullptr, &type, nullptr, &size), kOk);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.data.size());
    Value v;
    ASSERT_EQ(Get(HKEY_CURRENT_USER, u"Test", c.name, &v), kOk);
    EXPECT_EQ(v, (Value{c.type, c.data}));
  }
  // Null data with a size is refused; null data with size 0 is an empty value.
  EXPECT_EQ(win::RegSetValueExW(test_.get(), u"x", 0, win::REG_BINARY, nullptr, 4), kBadParam);
  ASSERT_EQ(win::RegSetValueExW(test_.get(), u"x", 0, win::REG_BINARY, nullptr, 0), kOk);
  Value v;
  ASSERT_EQ(Get(HKEY_CURRENT_USER, u"Test", u"x", &v), kOk);
  EXPECT_TRUE(v.data.empty());
}

TEST_F(Registry, DefaultValueIsTheEmptyName) {
  // A null name and an empty name mean the same value, so this writes with one and reads with the
  // other; the delete and the last query swap them. The temporary bytes from Le live until the
  // call returns.
  ASSERT_EQ(win::RegSetValueExW(test_.get(), nullptr, 0, win::REG_DWORD, Le(1, 4).data(), 4), kOk);
  Value v;
  ASSERT_EQ(Get(HKEY_CURRENT_USER, u"Test", u"", &v), kOk);
  EXPECT_EQ(v.data, Le(1, 4));
  EXPECT_EQ(win::RegDeleteValueW(test_.get(), u""), kOk);
  EXPECT_EQ(win::RegQueryValueExW(test_.get(), nullptr, nullptr, nullptr, nullptr, nullptr), kNotFound);
}

TEST_F(Registry, NamesCompareWithoutAsciiCaseAndKeepTheirFirstSpelling) {
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test\\MixedCase\\Inner", u"tName", win::REG_SZ, Sz(u"one")), kOk);
  Key k;
  uint32_t disposition = 0;
  // The path differs from the stored one in case only, so the create call has to open the existing
  // key and say so in the disposition.
  ASSERT_EQ(win::RegCreateKeyExW(HKEY_CURRENT_USER, u"TEST\\mixedcase\\INNER", 0, nullptr, 0, win::KEY_ALL_ACCESS,
                                 nullptr, k.out(), &disposition),
            kOk);
  EXPECT_EQ(disposition, win::REG_OPENED_EXISTING_KEY);
  // 8 bytes: three UTF-16 units and the closing NUL. The write replaces the data of tName but must
  // not rename it.
  ASSERT_EQ(win::RegSetValueExW(k.get(), u"TNAME", 0, win::REG_SZ, Sz(u"two").data(), 8), kOk);

  // A snapshot is keyed by path below the key asked for, in the stored spelling, so it shows which
  // spelling was kept.
  const Snapshot s = Take(HKEY_CURRENT_USER, u"test");
  ASSERT_EQ(s.count(u"\\MixedCase\\Inner"), 1u);
  const auto& values = s.at(u"\\MixedCase\\Inner");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values.begin()->first, u"tName");
  EXPECT_EQ(values.begin()->second.data, Sz(u"two"));

  // Only ASCII letters fold: these are two keys and two values.
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test\\\u00c4", u"\u00e9", win::REG_DWORD, Le(1, 4)), kOk);
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test\\\u00e4", u"\u00c9", win::REG_DWORD, Le(2, 4)), kOk);
  Value v;
  ASSERT_EQ(Get(HKEY_CURRENT_USER, u"Test\\\u00c4", u"\u00e9", &v), kOk);
  EXPECT_EQ(v.data, Le(1, 4));
  EXPECT_EQ(Get(HKEY_CURRENT_USER, u"Test\\\u00c4", u"\u00c9", &v), kNotFound);
  // Test, MixedCase, Inner and the two umlaut keys, which would be one key if folding went beyond
  // ASCII.
  EXPECT_EQ(Take(HKEY_CURRENT_USER, u"Test").size(), 5u);
}

// Grouped by the code expected. The handle k on Test\Sub, opened read-only for the 234 case, is
// used again by the later groups, so their order matters.
TEST_F(Registry, ErrorCodes) {
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test\\Sub", u"q", win::REG_QWORD, Le(42, 8)), kOk);
  Key k;
  const char16_t* missing_path = u"Test\\Nope";
  EXPECT_EQ(win::RegOpenKeyExW(HKEY_CURRENT_USER, missing_path, 0, win::KEY_READ, k.out()), kNotFound);
  // A failed open must not leave something in the out parameter that looks like a handle.
  EXPECT_EQ(k.get(), nullptr);
  EXPECT_EQ(win::RegQueryValueExW(test_.get(), u"nope", nullptr, nullptr, nullptr, nullptr), kNotFound);
  EXPECT_EQ(win::RegDeleteValueW(test_.get(), u"nope"), kNotFound);
  EXPECT_EQ(win::RegDeleteKeyW(test_.get(), u"Nope"), kNotFound);
  EXPECT_EQ(win::RegDeleteTreeW(test_.get(), u"Nope"), kNotFound);

  // 234: the size needed comes back, with the type.
  ASSERT_EQ(win::RegOpenKeyExW(HKEY_CURRENT_USER, u"Test\\Sub", 0, win::KEY_READ, k.out()), kOk);
  uint8_t small[4];
  // On entry size is the room in the buffer, on return the size needed: 4 goes in for an 8-byte
  // QWORD and 8 comes out.
  uint32_t size = sizeof small, type = 0;
  EXPECT_EQ(win::RegQueryValueExW(k.get(), u"q", nullptr, &type, small, &size), kMoreData);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(type, win::REG_QWORD);

  // 5: rights the handle was not opened with, a key with subkeys, a root.
  EXPECT_EQ(win::RegSetValueExW(k.get(), u"q", 0, win::REG_DWORD, small, 4), kDenied);
  EXPECT_EQ(win::RegDeleteValueW(k.get(), u"q"), kDenied);
  Key sub;
  EXPECT_EQ(win::RegCreateKeyExW(k.get(), u"New", 0, nullptr, 0, win::KEY_READ, nullptr, sub.out(), nullptr), kDenied);
  Key write_only;
  // The opposite of k: this handle may write, but querying and enumerating are refused.
  ASSERT_EQ(win::RegOpenKeyExW(HKEY_CURRENT_USER, u"Test\\Sub", 0, win::KEY_SET_VALUE, write_only.out()), kOk);
  EXPECT_EQ(win::RegQueryValueExW(write_only.get(), u"q", nullptr, nullptr, nullptr, &size), kDenied);
  char16_t name[64];
  uint32_t cch = 64;
  EXPECT_EQ(win::RegEnumKeyExW(write_only.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr), kDenied);
  // Test still has the subkey Sub, which is why it is refused. An empty sub-key on a root means
  // the root itself.
  EXPECT_EQ(win::RegDeleteKeyW(HKEY_CURRENT_USER, u"Test"), kDenied);
  EXPECT_EQ(win::RegDeleteKeyW(HKEY_CURRENT_USER, u""), kDenied);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Test\\Sub"));

  // 6: null, closed, foreign.
  EXPECT_EQ(win::RegQueryValueExW(nullptr, u"q", nullptr, nullptr, nullptr, &size), kBadHandle);
  // A raw handle instead of a Key, because the test closes it and then uses the dead value on
  // purpose.
  win::HKEY closed = nullptr;
  ASSERT_EQ(win::RegOpenKeyExW(HKEY_CURRENT_USER, u"Test", 0, win::KEY_READ, &closed), kOk);
  ASSERT_EQ(win::RegCloseKey(closed), kOk);
  EXPECT_EQ(win::RegCloseKey(closed), kBadHandle);
  EXPECT_EQ(win::RegSetValueExW(closed, u"q", 0, win::REG_DWORD, small, 4), kBadHandle);
  // An address that is valid memory but was never given out as a handle, so a null check alone
  // would not refuse it.
  int not_a_key = 0;
  EXPECT_EQ(win::RegOpenKeyExW(reinterpret_cast<win::HKEY>(&not_a_key), u"x", 0, win::KEY_READ, sub.out()),
            kBadHandle);
  EXPECT_EQ(win::RegCloseKey(HKEY_CURRENT_USER), kOk);  // predefined: stays usable
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Test"));

  // 87 and 161.
  EXPECT_EQ(win::RegQueryValueExW(k.get(), u"q", nullptr, nullptr, small, nullptr), kBadParam);
  EXPECT_EQ(win::RegOpenKeyExW(HKEY_CURRENT_USER, u"Test", 0, win::KEY_READ, nullptr), kBadParam);
  EXPECT_EQ(win::RegDeleteKeyW(test_.get(), nullptr), kBadParam);
  // An empty part in the middle or at the front of a path is a bad path, while one trailing
  // backslash, as in the last call, is accepted.
  EXPECT_EQ(win::RegOpenKeyExW(HKEY_CURRENT_USER, u"Test\\\\Sub", 0, win::KEY_READ, sub.out()),
            static_cast<win::LSTATUS>(win::ERROR_BAD_PATHNAME));
  EXPECT_EQ(win::RegOpenKeyExW(HKEY_CURRENT_USER, u"\\Test", 0, win::KEY_READ, sub.out()),
            static_cast<win::LSTATUS>(win::ERROR_BAD_PATHNAME));
  EXPECT_EQ(win::RegOpenKeyExW(HKEY_CURRENT_USER, u"Test\\Sub\\", 0, win::KEY_READ, sub.out()), kOk);
}

TEST_F(Registry, EnumerationIsInCaseFoldedNameOrder) {
  // Upper-case folding puts "_" (0x5F) after "Z" (0x5A).
  const std::u16string created[] = {u"b", u"a_b", u"C", u"aZ", u"A"};
  // "aZ" before "a_b" is the telling pair: folded up, Z (0x5A) sorts before "_" (0x5F); folded
  // down, z (0x7A) would sort after it.
  const std::u16string expected[] = {u"A", u"aZ", u"a_b", u"b", u"C"};
  for (const auto& n : created) {
    Key k;
    // The same names are used for keys and values, so one expected list serves both enumerations
    // below.
    ASSERT_EQ(win::RegCreateKeyExW(test_.get(), n.c_str(), 0, nullptr, 0, win::KEY_READ, nullptr, k.out(), nullptr), kOk);
    ASSERT_EQ(win::RegSetValueExW(test_.get(), n.c_str(), 0, win::REG_DWORD, Le(1, 4).data(), 4), kOk);
  }
  for (uint32_t i = 0; i < 5; ++i) {
    char16_t name[16];
    uint32_t cch = 16;
    win::FILETIME written{};
    // cch goes in as the buffer's capacity and comes back as the length without the NUL, so it is
    // set to 16 again before every call.
    ASSERT_EQ(win::RegEnumKeyExW(test_.get(), i, name, &cch, nullptr, nullptr, nullptr, &written), kOk);
    EXPECT_EQ(std::u16string(name, cch), expected[i]);
    EXPECT_EQ(name[cch], u'\0');
    // Written times are counted from 1601, so a time taken from a real clock lies above the Unix
    // epoch on that scale.
    EXPECT_GT(win::FileTimeToUInt64(written), win::kFileTimeUnixEpoch);
    cch = 16;
    uint32_t type = 0;
    ASSERT_EQ(win::RegEnumValueW(test_.get(), i, name, &cch, nullptr, &type, nullptr, nullptr), kOk);
    EXPECT_EQ(std::u16string(name, cch), expected[i]);
    EXPECT_EQ(type, win::REG_DWORD);
  }
  char16_t name[16];
  uint32_t cch = 16;
  // Five entries have indexes 0 to 4, so 5 is the first past the end.
  EXPECT_EQ(win::RegEnumKeyExW(test_.get(), 5, name, &cch, nullptr, nullptr, nullptr, nullptr), kNoMoreItems);
  cch = 16;
  EXPECT_EQ(win::RegEnumValueW(test_.get(), 5, name, &cch, nullptr, nullptr, nullptr, nullptr), kNoMoreItems);

  // A name that does not fit: 234 and its length; data that does not fit: 234
  // and its size, with the name given.
  cch = 2;
  // Index 2 is "a_b". Two units cannot hold it, and the length reported is 3, without the NUL.
  EXPECT_EQ(win::RegEnumKeyExW(test_.get(), 2, name, &cch, nullptr, nullptr, nullptr, nullptr), kMoreData);
  EXPECT_EQ(cch, 3u);
  cch = 16;
  uint8_t byte;
  uint32_t cb = 1;
  // Index 3 is "b" with a 4-byte DWORD. One byte of room is too little, yet the name must still
  // arrive so that a caller can retry with a larger buffer.
  EXPECT_EQ(win::RegEnumValueW(test_.get(), 3, name, &cch, nullptr, nullptr, &byte, &cb), kMoreData);
  EXPECT_EQ(cb, 4u);
  EXPECT_EQ(std::u16string(name, cch), u"b");
}

TEST_F(Registry, DeleteKeyAndDeleteTree) {
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test\\Leaf", u"v", win::REG_DWORD, Le(1, 4)), kOk);
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test\\Tree\\A\\B", u"v", win::REG_DWORD, Le(1, 4)), kOk);
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test\\Tree\\A", u"v", win::REG_DWORD, Le(1, 4)), kOk);
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test\\Tree\\C", u"v", win::REG_DWORD, Le(1, 4)), kOk);
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test\\Tree", u"v", win::REG_DWORD, Le(1, 4)), kOk);

  // RegDeleteKeyW takes only keys without subkeys, and a refusal must remove nothing: Tree, A, B
  // and C are all still there.
  EXPECT_EQ(win::RegDeleteKeyW(test_.get(), u"Tree"), kDenied);
  EXPECT_EQ(Take(HKEY_CURRENT_USER, u"Test\\Tree").size(), 4u);
  EXPECT_EQ(win::RegDeleteKeyW(test_.get(), u"leaf"), kOk);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Test\\Leaf"));
  // Its values went with it.
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test\\Leaf", u"w", win::REG_DWORD, Le(1, 4)), kOk);
  // If deleting Leaf had left its old value "v" behind, the key made again would show two values.
  EXPECT_EQ(Take(HKEY_CURRENT_USER, u"Test\\Leaf").at(u"").size(), 1u);

  // Through a handle on the key itself, with an empty sub-key.
  Key c;
  // Read access on the handle is enough here: RegDeleteKeyW does not ask for rights on it, unlike
  // RegDeleteTreeW with a null sub-key below.
  ASSERT_EQ(win::RegOpenKeyExW(HKEY_CURRENT_USER, u"Test\\Tree\\C", 0, win::KEY_READ, c.out()), kOk);
  EXPECT_EQ(win::RegDeleteKeyW(c.get(), u""), kOk);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Test\\Tree\\C"));

  // A null sub-key empties the key and keeps it.
  Key a;
  ASSERT_EQ(win::RegOpenKeyExW(HKEY_CURRENT_USER, u"Test\\Tree\\A", 0, win::KEY_ALL_ACCESS, a.out()), kOk);
  EXPECT_EQ(win::RegDeleteTreeW(a.get(), nullptr), kOk);
  Snapshot after = Take(HKEY_CURRENT_USER, u"Test\\Tree");
  // Tree and A. B went with the emptying of A, and C was deleted just before.
  EXPECT_EQ(after.size(), 2u);
  EXPECT_TRUE(after.at(u"\\A").empty());
  Key read_only;
  ASSERT_EQ(win::RegOpenKeyExW(HKEY_CURRENT_USER, u"Test\\Tree", 0, win::KEY_READ, read_only.out()), kOk);
  EXPECT_EQ(win::RegDeleteTreeW(read_only.get(), nullptr), kDenied);

  EXPECT_EQ(win::RegDeleteTreeW(test_.get(), u"TREE"), kOk);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Test\\Tree"));
  // The sibling of Tree must not be touched by the tree delete.
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Test\\Leaf"));
}

// A handle stands for the key it was opened on, not for its path. Once that key is deleted each
// use answers 1018, even when a new key has the same path.
TEST_F(Registry, HandleOnDeletedKeyAnswersKeyDeleted) {
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test\\Gone\\Child", u"v", win::REG_DWORD, Le(1, 4)), kOk);
  Key gone;
  ASSERT_EQ(win::RegOpenKeyExW(HKEY_CURRENT_USER, u"Test\\Gone", 0, win::KEY_ALL_ACCESS, gone.out()), kOk);
  ASSERT_EQ(win::RegDeleteTreeW(test_.get(), u"Gone"), kOk);
  // A key of the same path made again is another key.
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test\\Gone", u"v", win::REG_DWORD, Le(2, 4)), kOk);

  uint32_t size = 0;
  char16_t name[16];
  uint32_t cch = 16;
  Key child;
  EXPECT_EQ(win::RegQueryValueExW(gone.get(), u"v", nullptr, nullptr, nullptr, &size), kKeyDeleted);
  // If this write went by path, the new key would hold 3; the check at the end expects its 2
  // unchanged.
  EXPECT_EQ(win::RegSetValueExW(gone.get(), u"v", 0, win::REG_DWORD, Le(3, 4).data(), 4), kKeyDeleted);
  EXPECT_EQ(win::RegDeleteValueW(gone.get(), u"v"), kKeyDeleted);
  EXPECT_EQ(win::RegEnumKeyExW(gone.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr), kKeyDeleted);
  EXPECT_EQ(win::RegOpenKeyExW(gone.get(), u"Child", 0, win::KEY_READ, child.out()), kKeyDeleted);
  EXPECT_EQ(win::RegCreateKeyExW(gone.get(), u"Child", 0, nullptr, 0, win::KEY_READ, nullptr, child.out(), nullptr),
            kKeyDeleted);
  Value v;
  ASSERT_EQ(Get(HKEY_CURRENT_USER, u"Test\\Gone", u"v", &v), kOk);
  EXPECT_EQ(v.data, Le(2, 4));
  // Closing must work even though the key is gone. release() gives up ownership, so the handle is
  // not closed a second time.
  EXPECT_EQ(win::RegCloseKey(gone.release()), kOk);
}

TEST_F(Registry, OldOpenFormAndFlush) {
  win::HKEY same = nullptr;
  EXPECT_EQ(win::RegOpenKeyW(test_.get(), nullptr, &same), kOk);
  // With a null sub-key no new handle is made, so "same" must not be closed apart from test_.
  EXPECT_EQ(same, test_.get());
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test\\Old", u"v", win::REG_DWORD, Le(1, 4)), kOk);
  Key old;
  ASSERT_EQ(win::RegOpenKeyW(HKEY_CURRENT_USER, u"Test\\Old", old.out()), kOk);
  EXPECT_EQ(win::RegSetValueExW(old.get(), u"w", 0, win::REG_DWORD, Le(2, 4).data(), 4), kOk);  // maximum allowed
  EXPECT_EQ(win::RegFlushKey(old.get()), kOk);
  EXPECT_EQ(win::RegFlushKey(nullptr), kBadHandle);
}

TEST_F(Registry, UserStoreIsPrivateAndInWalMode) {
  // Makes sure that the store has been opened and written before its file is examined.
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test", u"v", win::REG_DWORD, Le(1, 4)), kOk);
  EXPECT_EQ(ModeOf(UserStore()), 0600u);
  EXPECT_EQ(ModeOf(UserStore().parent_path()), 0700u);
  // The journal mode is kept in the database file, so a separate connection sees what the registry
  // chose.
  EXPECT_EQ(JournalMode(UserStore()), "wal");
}

TEST_F(Registry, ChangedConfigHomeTakesEffectAfterReset) {
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test", u"here", win::REG_DWORD, Le(1, 4)), kOk);
  // Copied into a string, because the pointer from getenv may not survive the setenv below.
  const std::string saved = std::getenv("XDG_CONFIG_HOME");
  const fs::path home = nimbrel::test::MakeTempDir("home");

  // The folder "elsewhere" does not exist yet, so the first write has to create it along with the
  // store.
  setenv("XDG_CONFIG_HOME", (home / "elsewhere").c_str(), 1);
  win::testing::ResetRegistryForTests();
  Value v;
  // A new store must not show the old one's value. Finding "here" would mean the connection
  // outlived the reset.
  EXPECT_EQ(Get(HKEY_CURRENT_USER, u"Test", u"here", &v), kNotFound);
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test", u"there", win::REG_DWORD, Le(2, 4)), kOk);
  EXPECT_TRUE(fs::exists(home / "elsewhere" / "brevant" / "registry.sqlite"));

  // Unset, or not absolute: ~/.config.
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  // A relative path would make the store depend on the working directory, so it is treated as if
  // it were unset.
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  win::testing::ResetRegistryForTests();
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test", u"default", win::REG_DWORD, Le(3, 4)), kOk);
  EXPECT_EQ(ModeOf(home / ".config" / "brevant" / "registry.sqlite"), 0600u);
  EXPECT_EQ(ModeOf(home / ".config" / "brevant"), 0700u);

  setenv("HOME", saved_home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  win::testing::ResetRegistryForTests();
  // The first store was only left, not changed, so its value is back once the old path is.
  EXPECT_EQ(Get(HKEY_CURRENT_USER, u"Test", u"here", &v), kOk);
  // Handles made before a reset are gone.
  EXPECT_EQ(win::RegQueryValueExW(test_.get(), u"here", nullptr, nullptr, nullptr, nullptr), kBadHandle);
  // The handle died with the reset, so it is let go here without a close.
  test_.release();
}

// Starts each test with no machine store and the hive read-only. The file is removed before the
// reset, so the first call after it finds nothing on disk.
class MachineHive : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove(MachineStore());
    SetMachineWritable(false);
  }
  // Leaves the variable unset, so a test that made the hive writable does not pass that on to
  // others.
  void TearDown() override { SetMachineWritable(false); }
};

TEST_F(MachineHive, MissingStoreReadsAsEmptyAndIsNotCreated) {
  Key k;
  EXPECT_EQ(win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies", 0, win::KEY_READ, k.out()), kNotFound);
  // The root opens even though there is no file behind it. Reads then find nothing, as in an empty
  // hive.
  ASSERT_EQ(win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"", 0, win::KEY_READ, k.out()), kOk);
  EXPECT_EQ(win::RegQueryValueExW(k.get(), u"v", nullptr, nullptr, nullptr, nullptr), kNotFound);
  char16_t name[16];
  uint32_t cch = 16;
  EXPECT_EQ(win::RegEnumKeyExW(k.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr), kNoMoreItems);
  EXPECT_EQ(win::RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, nullptr, 0, win::KEY_READ, nullptr, k.out(),
                                 nullptr),
            kDenied);
  EXPECT_EQ(win::RegSetValueExW(HKEY_LOCAL_MACHINE, u"v", 0, win::REG_DWORD, Le(1, 4).data(), 4), kDenied);
  // Neither the reads nor the refused writes above may leave an empty file behind.
  EXPECT_FALSE(fs::exists(MachineStore()));
}

TEST_F(MachineHive, ReadOnlyUnlessMadeWritable) {
  SetMachineWritable(true);
  ASSERT_EQ(Put(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\P", u"bFlag", win::REG_DWORD, Le(0, 4)), kOk);
  // Not WAL: readers of a WAL database normally need a shared-memory file beside it, which a user
  // without write access to the folder cannot create.
  EXPECT_EQ(JournalMode(MachineStore()), "delete");
  // Readable by everyone, unlike the user store with its 0600.
  EXPECT_EQ(ModeOf(MachineStore()), 0644u);

  SetMachineWritable(false);
  Value v;
  ASSERT_EQ(Get(HKEY_LOCAL_MACHINE, u"software\\policies\\p", u"bflag", &v), kOk);
  EXPECT_EQ(v.data, Le(0, 4));
  Key k;
  // Existence is settled before rights: asking for full access gives 5 on a key that exists and 2
  // on one that does not.
  EXPECT_EQ(win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\P", 0, win::KEY_ALL_ACCESS, k.out()), kDenied);
  EXPECT_EQ(win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\Missing", 0, win::KEY_ALL_ACCESS, k.out()),
            kNotFound);
  // Existing keys open through the create call for reading; new ones are refused.
  uint32_t disposition = 0;
  EXPECT_EQ(win::RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\P", 0, nullptr, 0, win::KEY_READ, nullptr,
                                 k.out(), &disposition),
            kOk);
  EXPECT_EQ(disposition, win::REG_OPENED_EXISTING_KEY);
  Key fresh;
  EXPECT_EQ(win::RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New", 0, nullptr, 0, win::KEY_READ, nullptr,
                                 fresh.out(), nullptr),
            kDenied);
  EXPECT_EQ(win::RegSetValueExW(HKEY_LOCAL_MACHINE, u"v", 0, win::REG_DWORD, Le(1, 4).data(), 4), kDenied);
  EXPECT_EQ(win::RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE"), kDenied);
  EXPECT_EQ(win::RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\P"), kDenied);
  Key most;
  // MAXIMUM_ALLOWED settles for what the hive permits, so the open succeeds where KEY_ALL_ACCESS
  // failed; the handle can then read but not write.
  ASSERT_EQ(win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\P", 0, win::MAXIMUM_ALLOWED, most.out()), kOk);
  EXPECT_EQ(win::RegSetValueExW(most.get(), u"bFlag", 0, win::REG_DWORD, Le(1, 4).data(), 4), kDenied);
  EXPECT_EQ(win::RegQueryValueExW(most.get(), u"bFlag", nullptr, nullptr, nullptr, nullptr), kOk);
  ASSERT_EQ(Get(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\P", u"bFlag", &v), kOk);
  // The value is still 0, so none of the refused writes or deletes reached the store.
  EXPECT_EQ(v.data, Le(0, 4));
}

TEST_F(MachineHive, ReadableFromAFolderTheUserCannotWrite) {
  // Root ignores permission bits, so the refusal expected at the end would not happen.
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  SetMachineWritable(true);
  ASSERT_EQ(Put(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P", u"v", win::REG_DWORD, Le(7, 4)), kOk);
  SetMachineWritable(false);
  // The file and its folder both lose their write bits: SQLite also creates its journal in that
  // folder, so neither the database nor a journal can be written.
  fs::permissions(MachineStore(), fs::perms(0444));
  fs::permissions(MachineStore().parent_path(), fs::perms(0555));
  Value v;
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P", u"v", &v), kOk);
  EXPECT_EQ(v.data, Le(7, 4));
  SetMachineWritable(true);  // wanted, but the file system says no
  EXPECT_EQ(Put(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P", u"v", win::REG_DWORD, Le(8, 4)), kDenied);
  // The next SetUp removes the store, which needs a writable folder. The checks after the
  // permission change are EXPECTs, so a failure there still gets to this clean-up.
  fs::permissions(MachineStore().parent_path(), fs::perms(0755));
  fs::permissions(MachineStore(), fs::perms(0644));
}

TEST_F(Registry, FaultHookFailsTheChosenCalls) {
  using nimbrel::test::FailCalls;
  using win::testing::SetRegistryFaultHook;
  constexpr win::LSTATUS kDiskFull = 112;
  ASSERT_EQ(win::RegSetValueExW(test_.get(), u"v", 0, win::REG_DWORD, Le(1, 4).data(), 4), kOk);

  // The next two matching calls fail with 112 and later ones pass. Calls that are not named, such
  // as the create below, neither fail nor use up the count.
  SetRegistryFaultHook(FailCalls(kDiskFull, {"RegSetValueExW"}, 2));
  // A bad handle is refused before the hook is asked. If it were counted, only one of the two
  // failures would be left for the writes below.
  EXPECT_EQ(win::RegSetValueExW(nullptr, u"v", 0, win::REG_DWORD, Le(2, 4).data(), 4), kBadHandle);  // not counted
  Key k;
  EXPECT_EQ(win::RegCreateKeyExW(test_.get(), u"K", 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, k.out(), nullptr), kOk);
  EXPECT_EQ(win::RegSetValueExW(test_.get(), u"v", 0, win::REG_DWORD, Le(2, 4).data(), 4), kDiskFull);
  EXPECT_EQ(win::RegSetValueExW(test_.get(), u"v", 0, win::REG_DWORD, Le(3, 4).data(), 4), kDiskFull);
  Value v;
  ASSERT_EQ(Get(HKEY_CURRENT_USER, u"Test", u"v", &v), kOk);
  // Still 1: an injected failure must stop the write itself, not just change its answer.
  EXPECT_EQ(v.data, Le(1, 4));
  EXPECT_EQ(win::RegSetValueExW(test_.get(), u"v", 0, win::REG_DWORD, Le(4, 4).data(), 4), kOk);

  // The second write fails, the first and third go through.
  SetRegistryFaultHook(FailCalls(kDenied, {"RegSetValueExW"}, 1, 1));
  EXPECT_EQ(win::RegSetValueExW(test_.get(), u"a", 0, win::REG_DWORD, Le(1, 4).data(), 4), kOk);
  EXPECT_EQ(win::RegSetValueExW(test_.get(), u"b", 0, win::REG_DWORD, Le(1, 4).data(), 4), kDenied);
  EXPECT_EQ(win::RegSetValueExW(test_.get(), u"c", 0, win::REG_DWORD, Le(1, 4).data(), 4), kOk);
  EXPECT_EQ(Get(HKEY_CURRENT_USER, u"Test", u"b", &v), kNotFound);

  SetRegistryFaultHook(FailCalls(kDenied, {"RegCreateKeyExW"}, 1));
  EXPECT_EQ(win::RegCreateKeyExW(test_.get(), u"K2", 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, k.out(), nullptr),
            kDenied);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Test\\K2"));

  // The list of write calls includes RegDeleteValueW. The value survives the failed delete, as the
  // second one finds it.
  SetRegistryFaultHook(FailCalls(kDenied, nimbrel::test::kRegistryWrites, 1));
  EXPECT_EQ(win::RegDeleteValueW(test_.get(), u"a"), kDenied);
  EXPECT_EQ(win::RegDeleteValueW(test_.get(), u"a"), kOk);

  // Reads fail too, and only the call named.
  constexpr win::LSTATUS kCantRead = win::ERROR_CANTREAD;
  SetRegistryFaultHook(FailCalls(kCantRead, {"RegQueryValueExW"}, 1));
  uint32_t size = 0;
  EXPECT_EQ(win::RegQueryValueExW(test_.get(), u"c", nullptr, nullptr, nullptr, &size), kCantRead);
  EXPECT_EQ(win::RegQueryValueExW(test_.get(), u"c", nullptr, nullptr, nullptr, &size), kOk);
  // No count is given. The key exists, but KeyExists reports false because its open fails; the
  // write is not named and goes through.
  SetRegistryFaultHook(FailCalls(kCantRead, {"RegOpenKeyExW", "RegEnumValueW"}));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Test"));
  char16_t name[16];
  uint32_t cch = 16;
  EXPECT_EQ(win::RegEnumValueW(test_.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr), kCantRead);
  EXPECT_EQ(win::RegSetValueExW(test_.get(), u"d", 0, win::REG_DWORD, Le(1, 4).data(), 4), kOk);

  // Five failures are pending when the hook is cleared, and the write after that must not meet any
  // of them.
  SetRegistryFaultHook(FailCalls(kDenied, nimbrel::test::kRegistryWrites, 5));
  SetRegistryFaultHook(nullptr);  // cleared
  EXPECT_EQ(win::RegSetValueExW(test_.get(), u"a", 0, win::REG_DWORD, Le(1, 4).data(), 4), kOk);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Test"));
}

// A store another process holds is no empty store: once the busy time-out
// has passed, opening it answers ERROR_CANTOPEN, never "not found", and the
// next call after the lock is gone works.
TEST_F(Registry, AHeldStoreFailsItsCallsAndRecovers) {
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test", u"v", win::REG_DWORD, Le(7, 4)), kOk);
  // Closed while the handle is still valid. The reset then drops the connection, so the next call
  // has to open the store against the lock.
  test_.Close();
  win::testing::ResetRegistryForTests();
  // A short wait keeps the test quick, since the calls made under the lock run into it.
  win::testing::SetRegistryBusyTimeoutForTests(50);
  regtest::StoreLock lock;
  ASSERT_TRUE(lock.locked());
  Value value;
  EXPECT_EQ(Get(HKEY_CURRENT_USER, u"Test", u"v", &value), static_cast<win::LSTATUS>(win::ERROR_CANTOPEN));
  // This key does not exist at all, yet the answer must be the same: while the store cannot be
  // read, nobody can say what is missing.
  EXPECT_EQ(Get(HKEY_CURRENT_USER, u"NoSuchKey", u"v", &value), static_cast<win::LSTATUS>(win::ERROR_CANTOPEN));
  EXPECT_NE(Put(HKEY_CURRENT_USER, u"Test", u"w", win::REG_DWORD, Le(1, 4)), kOk);
  lock.Release();
  // Works without another reset, so the failed open must not have been remembered.
  ASSERT_EQ(Get(HKEY_CURRENT_USER, u"Test", u"v", &value), kOk);
  EXPECT_EQ(value.data, Le(7, 4));
  // The write refused under the lock must not turn up later.
  EXPECT_EQ(Get(HKEY_CURRENT_USER, u"Test", u"w", &value), kNotFound);
  win::testing::SetRegistryBusyTimeoutForTests(0);
}

// Opening a store that is set up takes no write lock: a process that starts
// while another one writes reads its values at once, and writes once the
// other is done.
TEST_F(Registry, AStoreBeingWrittenOpensForReading) {
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test", u"v", win::REG_DWORD, Le(7, 4)), kOk);
  test_.Close();
  win::testing::ResetRegistryForTests();
  win::testing::SetRegistryBusyTimeoutForTests(50);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(UserStore().c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // IMMEDIATE takes the write lock at once instead of at the first write. In WAL mode readers can
  // go on beside it.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Value value;
  EXPECT_EQ(Get(HKEY_CURRENT_USER, u"Test", u"v", &value), kOk);
  EXPECT_EQ(value.data, Le(7, 4));
  EXPECT_EQ(Get(HKEY_CURRENT_USER, u"Test", u"none", &value), kNotFound);
  // A write needs the lock the other connection holds, so it has to fail once the short time-out
  // is over.
  EXPECT_NE(Put(HKEY_CURRENT_USER, u"Test", u"w", win::REG_DWORD, Le(1, 4)), kOk);
  // Nothing was written in the transaction; the commit only gives the lock back.
  sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  EXPECT_EQ(Put(HKEY_CURRENT_USER, u"Test", u"w", win::REG_DWORD, Le(8, 4)), kOk);
  EXPECT_EQ(Get(HKEY_CURRENT_USER, u"Test", u"w", &value), kOk);
  EXPECT_EQ(value.data, Le(8, 4));
  win::testing::SetRegistryBusyTimeoutForTests(0);
}

// A store left by a build that did not mark its schema, or whose journal
// mode was changed, is set up again at its next open and keeps its values.
TEST_F(Registry, AnUnmarkedStoreIsSetUpAgainAndKeepsItsValues) {
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test", u"kept", win::REG_DWORD, Le(5, 4)), kOk);
  test_.Close();
  // The registry must let go of its connection first, because SQLite can leave WAL mode only when
  // no other connection is open.
  win::testing::ResetRegistryForTests();
  EXPECT_EQ(StorePragma(UserStore(), "PRAGMA user_version"), "1");
  StorePragma(UserStore(), "PRAGMA user_version = 0");
  StorePragma(UserStore(), "PRAGMA journal_mode = DELETE");
  // StorePragma does not report errors, so this confirms that the mode really changed before the
  // test relies on it.
  ASSERT_EQ(JournalMode(UserStore()), "delete");

  Value value;
  // A plain read is enough to start the new set-up, and the old value must come through it.
  ASSERT_EQ(Get(HKEY_CURRENT_USER, u"Test", u"kept", &value), kOk);
  EXPECT_EQ(value.data, Le(5, 4));
  EXPECT_EQ(Put(HKEY_CURRENT_USER, u"Test", u"new", win::REG_DWORD, Le(6, 4)), kOk);
  // Another reset, so that the checks below look at a store the registry has let go of.
  win::testing::ResetRegistryForTests();
  EXPECT_EQ(StorePragma(UserStore(), "PRAGMA user_version"), "1");
  EXPECT_EQ(JournalMode(UserStore()), "wal");
}

// Processes that start at once on a machine without a store all make it or
// find it made, and each one's write is kept.
TEST_F(Registry, ProcessesOpeningAFreshStoreAtOnceAllWork) {
  constexpr int kProcesses = 4;
  test_.Close();
  const std::string saved = std::getenv("XDG_CONFIG_HOME");
  const fs::path home = nimbrel::test::MakeTempDir("fresh");
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  // Done before the fork, so no child inherits an open connection and each one has to open or
  // create the store itself.
  win::testing::ResetRegistryForTests();
  // The pipe is a starting gate: the children block in read and are let go together, which makes
  // them meet over the missing store.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // read returns at end of file only when all write ends are closed. A child that kept its own
      // copy would wait for ever.
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);  // returns at the parent's close
      const std::u16string name = u"p" + nimbrel::text::Utf8ToUtf16(std::to_string(i));
      // _exit skips the exit handlers and buffered output copied from the parent, and the test's
      // result travels in the exit code.
      _exit(Put(HKEY_CURRENT_USER, u"Test\\First", name, win::REG_DWORD, Le(static_cast<uint32_t>(i), 4)) == kOk
                ? 0
                : 1);
    }
    children.push_back(child);
  }
  close(gate[0]);
  // Closing the last write end lets all waiting children run.
  close(gate[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so both a normal exit and code 0 are required.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The parent opens the store only now, after the children have finished, and must find p0 to p3
  // with their own numbers.
  for (int i = 0; i < kProcesses; ++i) {
    Value value;
    const std::u16string name = u"p" + nimbrel::text::Utf8ToUtf16(std::to_string(i));
    ASSERT_EQ(Get(HKEY_CURRENT_USER, u"Test\\First", name, &value), kOk) << i;
    EXPECT_EQ(value.data, Le(static_cast<uint32_t>(i), 4));
  }
  EXPECT_EQ(StorePragma(home / "brevant" / "registry.sqlite", "PRAGMA user_version"), "1");
  setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  win::testing::ResetRegistryForTests();
}

TEST_F(Registry, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kWrites = 300;
  // The parent's connection is open before the fork: the child must make
  // its own.
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Test\\Shared", u"start", win::REG_DWORD, Le(0, 4)), kOk);
  // Counts failures instead of using test macros, because those recorded in the child would be
  // lost to the parent. The tag keeps the names apart: the child writes c0 to c299, the parent p0
  // to p299.
  auto writer = [](char16_t tag) {
    int failures = 0;
    for (int i = 0; i < kWrites; ++i) {
      std::u16string name = std::u16string(1, tag) + nimbrel::text::Utf8ToUtf16(std::to_string(i));
      if (Put(HKEY_CURRENT_USER, u"Test\\Shared", name, win::REG_DWORD, Le(static_cast<uint32_t>(i), 4)) != 0) {
        ++failures;
      }
      // Both processes write this one name, so they also compete for the same value and not only
      // for the store.
      if (Put(HKEY_CURRENT_USER, u"Test\\Shared", u"last", win::REG_SZ, Sz(std::u16string(1, tag))) != 0) ++failures;
    }
    return failures;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(writer(u'c') == 0 ? 0 : 1);
  // Runs while the child is writing. The wait comes after it, since waiting first would make the
  // two take turns.
  int parent_failures = writer(u'p');
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(parent_failures, 0);

  const auto values = Take(HKEY_CURRENT_USER, u"Test\\Shared").at(u"");
  // 300 values from each process plus "start" and "last", 602 in all.
  EXPECT_EQ(values.size(), 2u * kWrites + 2);
  for (char16_t tag : {u'c', u'p'}) {
    for (int i = 0; i < kWrites; ++i) {
      std::u16string name = std::u16string(1, tag) + nimbrel::text::Utf8ToUtf16(std::to_string(i));
      auto it = values.find(name);
      ASSERT_NE(it, values.end()) << nimbrel::text::Utf16ToUtf8(name);
      // Looks at the data too, as a count alone would not show a value stored under the wrong
      // name.
      EXPECT_EQ(it->second.data, Le(static_cast<uint32_t>(i), 4));
    }
  }
}

}  // namespace
