/*
 * Checks a preference store kept in the registry below HKEY_CURRENT_USER, either by planting raw
 * bytes and reading them through the store or by writing through the store and looking at the raw
 * bytes. The fixture clears the product keys before a test and removes the fault hook after it.
 * The first group of tests runs the store directly on the registry. The last group forces
 * protected mode on and registers a COM class object, so that the store's calls reach a broker
 * defined here, which works on the same registry and logs what it is asked. Both groups can
 * therefore use the same raw helpers.
 */
#include "identity/RegistryPreferenceStore.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "runtime/base/KQException.h"
#include "tests/support/FaultHooks.h"
#include "tests/support/RegistryTestUtil.h"

namespace {

using nimbrel::test::SetRawValue;

// Sub-paths given to a store are expected below this key, so a store for "T" works on ...\ZD\T.
// The path is spelled out here instead of being asked of the store, so a store that moved its root
// would fail these tests.
const std::u16string kRoot = u"Software\\Brevant\\Brevant Synchronizer\\ZD";

// Takes ints so that characters and numbers mix in one list; each keeps its low eight bits. Texts
// are spelled as UTF-16 with the low byte first, so 0xAC, 0x20 is U+20AC.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Builds the result from pointer and length, not from the pointer alone, so NULs inside or at the
// end of a text survive into the comparison.
std::u16string WideOf(const KQString& text) {
  const KQString copy(text);
  return std::u16string(copy.getWide(), copy.length());
}

// Opens the key without creating it, so asking does not change the answer. Any failure to open
// counts as absent.
bool KeyExists(const std::u16string& path) {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, path.c_str(), 0, win::KEY_QUERY_VALUE, &key) != 0) return false;
  win::RegCloseKey(key);
  return true;
}

// Type and bytes of a value, or type REG_NONE with no bytes when missing.
std::pair<uint32_t, std::vector<uint8_t>> RawValue(const std::u16string& path, const std::u16string& name) {
  win::HKEY key = nullptr;
  std::pair<uint32_t, std::vector<uint8_t>> out{win::REG_NONE, {}};
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, path.c_str(), 0, win::KEY_QUERY_VALUE, &key) != 0) return out;
  uint32_t size = 0;
  // With a null buffer the call reports only type and size; the second call then fills the resized
  // vector. When the first call fails nothing more is read and the vector stays empty.
  if (win::RegQueryValueExW(key, name.c_str(), nullptr, &out.first, nullptr, &size) == 0) {
    out.second.resize(size);
    win::RegQueryValueExW(key, name.c_str(), nullptr, &out.first, out.second.data(), &size);
  }
  win::RegCloseKey(key);
  return out;
}

// Turns the exception into its message so that a test can compare it in one line. A write that
// unexpectedly succeeds yields "no exception", which then shows up in the failed comparison.
std::string SetTextError(RegistryPreferenceStore& store, const char* name) {
  try {
    store.SetText(KQString(name), KQString("v"));
  } catch (const KQException& e) {
    return e.getMessage().getUtf8();
  }
  return "no exception";
}

class RegistryPreferenceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { nimbrel::test::ClearProductKeys(); }
  // The hook is global and would hit the registry calls of the next test if it stayed set.
  // TearDown also runs when an ASSERT has left the test body early.
  void TearDown() override { win::testing::SetRegistryFaultHook(nullptr); }
};

// The expected text has size / 2 units, less one if the last unit is NUL. Five bytes give two
// units and lose the fifth; the six bytes of "a" with two NULs give three units, of which two
// remain. The type of the value plays no part.
TEST_F(RegistryPreferenceStoreTest, TextReadsTakeHalfTheBytesAndDropOneTrailingNul) {
  struct Case {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> data;
    std::u16string expected;
  };
  // Empty data is still a value that exists, so it has to give an empty text and not the default.
  const Case cases[] = {
      {"REG_SZ with its NUL", win::REG_SZ, Bytes({'a', 0, 'b', 0, 0, 0}), u"ab"},
      {"REG_SZ without NUL", win::REG_SZ, Bytes({'a', 0, 'b', 0}), u"ab"},
      {"two NULs: only one dropped", win::REG_SZ, Bytes({'a', 0, 0, 0, 0, 0}), std::u16string(u"a\0", 2)},
      {"inner NUL kept", win::REG_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0}), std::u16string(u"a\0b", 3)},
      {"odd length: the last byte is lost", win::REG_SZ, Bytes({'a', 0, 'b', 0, 'c'}), u"ab"},
      {"empty data is an empty text", win::REG_SZ, {}, u""},
      {"REG_DWORD read as two units", win::REG_DWORD, Bytes({'A', 0, 'B', 0}), u"AB"},
      {"REG_BINARY read as units", win::REG_BINARY, Bytes({0xAC, 0x20, 'x', 0}), u"\u20ACx"},
  };
  for (const Case& c : cases) {
    // The store puts a "t" before the name it is asked for, so tValue is what GetText("Value")
    // reads. Each case overwrites the same value.
    SetRawValue(win::HKEY_CURRENT_USER, kRoot + u"\\T", u"tValue", c.type, c.data);
    RegistryPreferenceStore store{KQString("T")};
    EXPECT_EQ(WideOf(store.GetText(KQString("Value"), KQString("default"))), c.expected) << c.what;
  }
  RegistryPreferenceStore store{KQString("T")};
  EXPECT_EQ(WideOf(store.GetText(KQString("Missing"), KQString("default"))), u"default");
  // The prefix is the store's own: "Value" itself is not a text.
  SetRawValue(win::HKEY_CURRENT_USER, kRoot + u"\\T", u"Plain", win::REG_SZ, Bytes({'x', 0, 0, 0}));
  EXPECT_EQ(WideOf(store.GetText(KQString("Plain"), KQString("default"))), u"default");
}

// A value counts only if its type is REG_DWORD and it fits in four bytes; otherwise the caller's
// default comes back. Within the four bytes any set bit means true, so 00 00 00 80 is true
// although its low byte is zero.
TEST_F(RegistryPreferenceStoreTest, BooleansAreDwordsOfAtMostFourBytes) {
  struct Case {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> data;
    bool defaultValue;
    bool expected;
  };
  // The defaults are chosen to tell a refusal from a misreading. The text "1" starts with byte
  // 0x31 and would be true if taken as a number, so its default is false; eight zero bytes would
  // be false, so their default is true.
  const Case cases[] = {
      {"1", win::REG_DWORD, Bytes({1, 0, 0, 0}), false, true},
      {"0", win::REG_DWORD, Bytes({0, 0, 0, 0}), true, false},
      {"high byte set", win::REG_DWORD, Bytes({0, 0, 0, 0x80}), false, true},
      {"REG_SZ is not a boolean", win::REG_SZ, Bytes({'1', 0, 0, 0}), false, false},
      {"REG_SZ is not a boolean (default true)", win::REG_SZ, Bytes({'0', 0, 0, 0}), true, true},
      {"8-byte value", win::REG_QWORD, Bytes({0, 0, 0, 0, 0, 0, 0, 0}), true, true},
      {"8-byte REG_DWORD", win::REG_DWORD, Bytes({0, 0, 0, 0, 0, 0, 0, 0}), true, true},
  };
  for (const Case& c : cases) {
    // Booleans have the prefix "b" where texts have "t", so a text and a boolean of the same name
    // are separate values.
    SetRawValue(win::HKEY_CURRENT_USER, kRoot + u"\\B", u"bFlag", c.type, c.data);
    RegistryPreferenceStore store{KQString("B")};
    EXPECT_EQ(store.GetBool(KQString("Flag"), c.defaultValue), c.expected) << c.what;
  }
  RegistryPreferenceStore store{KQString("B")};
  EXPECT_TRUE(store.GetBool(KQString("Missing"), true));
  EXPECT_FALSE(store.GetBool(KQString("Missing"), false));
}

TEST_F(RegistryPreferenceStoreTest, TextWritesAreUtf16WithTheirNul) {
  {
    // The inner scope ends this store before the raw bytes are checked and a second store reads
    // the text back.
    RegistryPreferenceStore store{KQString("CredentialsV4")};
    ASSERT_TRUE(store.IsOpen());
    store.SetText(KQString("Name"), KQString(u"A\u00E9\U0001F600"));
    store.SetText(KQString("Empty"), KQString());
  }
  auto [type, data] = RawValue(kRoot + u"\\CredentialsV4", u"tName");
  EXPECT_EQ(type, win::REG_SZ);
  // U+1F600 lies above U+FFFF and takes a surrogate pair: less 0x10000 it is 0xF600, whose upper
  // ten bits give D83D and lower ten DE00. Stored low byte first that is 3D D8 00 DE, followed by
  // the two bytes of the NUL.
  EXPECT_EQ(data, Bytes({'A', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
  // An empty text is written as its NUL alone, two bytes, and not as a value without data.
  EXPECT_EQ(RawValue(kRoot + u"\\CredentialsV4", u"tEmpty").second, Bytes({0, 0}));

  RegistryPreferenceStore store{KQString("CredentialsV4")};
  EXPECT_EQ(WideOf(store.GetText(KQString("Name"), KQString())), u"A\u00E9\U0001F600");
  // The root itself opens with an empty sub-path, and keys are created.
  RegistryPreferenceStore root{KQString()};
  EXPECT_TRUE(root.IsOpen());
  EXPECT_TRUE(KeyExists(kRoot));
}

TEST_F(RegistryPreferenceStoreTest, AFailedWriteThrowsWithThePrefixedName) {
  RegistryPreferenceStore store{KQString("W")};
  store.SetText(KQString("Kept"), KQString("old"));
  // Set only after the first write, so that "old" is really stored and the second SetText is the
  // one refused. The hook names RegSetValueExW alone, which lets the read below go through.
  win::testing::SetRegistryFaultHook(nimbrel::test::FailCalls(win::ERROR_ACCESS_DENIED, {"RegSetValueExW"}, 1));
  EXPECT_EQ(SetTextError(store, "Kept"), "error setting key tKept");
  EXPECT_EQ(WideOf(store.GetText(KQString("Kept"), KQString())), u"old");
}

TEST_F(RegistryPreferenceStoreTest, SubPathsNeverLeaveTheRoot) {
  struct Case {
    KQString subPath;
    bool opens;
    std::u16string key;  // below the root, when it opens
  };
  // Both slashes separate components, and the rule looks at whole components: none may be empty,
  // "." or "..", and none may hold a NUL. "a..b" and ".c" merely contain dots and pass. A leading,
  // trailing or doubled slash makes an empty component, so "/a", "a/" and "a//b" are refused. The
  // NUL texts are built with an explicit length, since the literal alone would end at "a".
  const Case cases[] = {
      {KQString("FolinarHub/Production"), true, u"\\FolinarHub\\Production"},
      {KQString("FolinarHub\\Staging"), true, u"\\FolinarHub\\Staging"},
      {KQString("a..b/.c"), true, u"\\a..b\\.c"},
      {KQString("FolinarHub/.."), false, u""},
      {KQString("../Brevant Folinar"), false, u""},
      {KQString("FolinarHub\\..\\..\\x"), false, u""},
      {KQString("."), false, u""},
      {KQString("a//b"), false, u""},
      {KQString("/a"), false, u""},
      {KQString("a/"), false, u""},
      {KQString("a\0b", 3), false, u""},
      {KQString(u"a\0b", 3), false, u""},
  };
  for (const Case& c : cases) {
    RegistryPreferenceStore store(c.subPath);
    const std::string shown = KQString(c.subPath).getUtf8();
    EXPECT_EQ(store.IsOpen(), c.opens) << shown;
    if (c.opens) {
      EXPECT_TRUE(KeyExists(kRoot + c.key)) << shown;
    } else {
      // A refused sub-path does not throw in the constructor. It leaves a closed store on which
      // reads give the default, writes throw and deletes return false.
      EXPECT_EQ(WideOf(store.GetText(KQString("X"), KQString("default"))), u"default") << shown;
      EXPECT_EQ(SetTextError(store, "X"), "error setting key tX") << shown;
      EXPECT_FALSE(store.DeleteText(KQString("X"))) << shown;
    }
  }
  EXPECT_FALSE(KeyExists(u"Software\\Brevant\\Brevant Folinar"));
  // This key would exist if "a/" had been trimmed, "a//b" created level by level, or "a\0b" cut at
  // its NUL.
  EXPECT_FALSE(KeyExists(u"Software\\Brevant\\Brevant Synchronizer\\ZD\\a"));
}

TEST_F(RegistryPreferenceStoreTest, DeletingATextDeletesOnlyThatValue) {
  SetRawValue(win::HKEY_CURRENT_USER, kRoot + u"\\D", u"tName", win::REG_SZ, Bytes({'v', 0, 0, 0}));
  // The registry keeps values and subkeys apart, so a key named tName can sit beside the value
  // tName. Deleting the text must leave that key and its child alone.
  SetRawValue(win::HKEY_CURRENT_USER, kRoot + u"\\D\\tName\\Child", u"x", win::REG_SZ, Bytes({'c', 0, 0, 0}));
  RegistryPreferenceStore store{KQString("D")};
  EXPECT_TRUE(store.DeleteText(KQString("Name")));
  EXPECT_EQ(RawValue(kRoot + u"\\D", u"tName").first, win::REG_NONE);
  EXPECT_TRUE(KeyExists(kRoot + u"\\D\\tName\\Child"));
  EXPECT_TRUE(store.DeleteText(KQString("Name"))) << "a missing value is gone already";
  // DeleteValue takes the name as stored, prefix included, whereas DeleteText adds the "t" itself.
  EXPECT_TRUE(store.DeleteValue(KQString("tName")));

  SetRawValue(win::HKEY_CURRENT_USER, kRoot + u"\\D", u"tName", win::REG_SZ, Bytes({'v', 0, 0, 0}));
  win::testing::SetRegistryFaultHook(nimbrel::test::FailCalls(win::ERROR_ACCESS_DENIED, {"RegDeleteValueW"}, 1));
  // A refused delete is reported by the return value, not by an exception as a refused write is.
  EXPECT_FALSE(store.DeleteText(KQString("Name")));
  EXPECT_EQ(RawValue(kRoot + u"\\D", u"tName").first, win::REG_SZ);
}

// Uses the plain fixture because no override may be in force here.
TEST_F(RegistryPreferenceStoreTest, NotInProtectedModeOnThisSystem) {
  EXPECT_FALSE(RegistryPreferenceStore::IsProtectedMode());
}

// A broker on the real registry, keeping its own key handles.
class FakeBroker : public IRegistryBroker {
 public:
  // Kept outside the broker, which deletes itself on its last Release, so the test can still read
  // the log once the store is gone. The three vectors run in parallel, with one entry for each
  // attempt to open or create a key, failed ones included.
  struct Log {
    std::vector<std::u16string> roots, paths;
    std::vector<uint32_t> access;
    int calls = 0;
    bool shortValues = false;  // report one byte more than given
  };
  explicit FakeBroker(Log* log) : log_(log) {}

  win::HRESULT QueryInterface(win::REFIID iid, void** object) override {
    if (object == nullptr) return win::E_INVALIDARG;
    if (iid == win::IID_IUnknown || iid == IID_IRegistryBroker) {
      AddRef();
      *object = static_cast<IRegistryBroker*>(this);
      return win::S_OK;
    }
    *object = nullptr;
    return win::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    // The count is copied first because refs_ may not be read once the object is deleted.
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  win::HRESULT OpenKey(const char16_t* root, const char16_t* path, uint32_t access, uint32_t* key) override {
    return Open(false, root, path, access, key);
  }
  win::HRESULT CreateKey(const char16_t* root, const char16_t* path, uint32_t access, uint32_t* key) override {
    return Open(true, root, path, access, key);
  }
  win::HRESULT SetValue(uint32_t key, const char16_t* name, const uint8_t* bytes, uint32_t count) override {
    ++log_->calls;
    // at() throws for a number that was not handed out or is already closed, where [] would
    // quietly add a null handle.
    return Result(win::RegSetValueExW(keys_.at(key), name, 0, win::REG_SZ, bytes, count));
  }
  win::HRESULT GetDWORD(uint32_t key, const char16_t* name, uint32_t* value) override {
    ++log_->calls;
    // The size limits the read to four bytes, so a longer value fails instead of overrunning the
    // caller's variable. The type is checked only after the read, so the value counts only when
    // the result is S_OK.
    uint32_t type = 0, size = 4;
    const win::LSTATUS rc =
        win::RegQueryValueExW(keys_.at(key), name, nullptr, &type, reinterpret_cast<uint8_t*>(value), &size);
    if (rc != 0) return Result(rc);
    return type == win::REG_DWORD ? win::S_OK : win::E_FAIL;
  }
  win::HRESULT GetValue(uint32_t key, const char16_t* name, std::vector<uint8_t>* bytes, uint32_t* count) override {
    ++log_->calls;
    uint32_t size = 0;
    win::LSTATUS rc = win::RegQueryValueExW(keys_.at(key), name, nullptr, nullptr, nullptr, &size);
    if (rc != 0) return Result(rc);
    bytes->resize(size);
    // With shortValues set, the count reported next is one more than the vector holds, for example
    // 5 for four bytes.
    rc = win::RegQueryValueExW(keys_.at(key), name, nullptr, nullptr, bytes->data(), &size);
    *count = size + (log_->shortValues ? 1 : 0);
    return Result(rc);
  }
  win::HRESULT DeleteValue(uint32_t key, const char16_t* name) override {
    ++log_->calls;
    return Result(win::RegDeleteValueW(keys_.at(key), name));
  }
  win::HRESULT CloseKey(uint32_t key) override {
    ++log_->calls;
    win::RegCloseKey(keys_.at(key));
    // Taken out of the map so that the destructor does not close the handle a second time.
    keys_.erase(key);
    return win::S_OK;
  }

 private:
  // Private, so that the object can end only through Release. Handles the client left open are
  // closed here.
  virtual ~FakeBroker() {
    for (auto& [id, key] : keys_) win::RegCloseKey(key);
  }
  // Wraps a registry error the way HRESULT_FROM_WIN32 does: error 2, file not found, becomes
  // 0x80070002.
  static win::HRESULT Result(win::LSTATUS rc) {
    return rc == 0 ? win::S_OK : static_cast<win::HRESULT>(0x80070000u | static_cast<uint32_t>(rc));
  }
  win::HRESULT Open(bool create, const char16_t* root, const char16_t* path, uint32_t access, uint32_t* key) {
    ++log_->calls;
    // The root is only logged for the test to check; the key is opened below HKEY_CURRENT_USER
    // whatever it says.
    log_->roots.push_back(root);
    log_->paths.push_back(path);
    log_->access.push_back(access);
    win::HKEY k = nullptr;
    const win::LSTATUS rc =
        create ? win::RegCreateKeyExW(win::HKEY_CURRENT_USER, path, 0, nullptr, 0, access, nullptr, &k, nullptr)
               : win::RegOpenKeyExW(win::HKEY_CURRENT_USER, path, 0, access, &k);
    if (rc != 0) return Result(rc);
    keys_[++next_] = k;
    *key = next_;
    return win::S_OK;
  }

  Log* log_;
  // Starts at one for the creator, who has to release it.
  uint32_t refs_ = 1;
  // Raised before use, so the first key gets 101 and a closed key's number is not given out again.
  uint32_t next_ = 100;
  std::map<uint32_t, win::HKEY> keys_;
};

class BrokerFactory : public win::IClassFactory {
 public:
  explicit BrokerFactory(FakeBroker::Log* log) : log_(log) {}
  win::HRESULT QueryInterface(win::REFIID iid, void** object) override {
    if (iid == win::IID_IUnknown || iid == win::IID_IClassFactory) {
      AddRef();
      *object = static_cast<win::IClassFactory*>(this);
      return win::S_OK;
    }
    *object = nullptr;
    return win::E_NOINTERFACE;
  }
  // Lives on the test's stack; the counts only keep the COM contract.
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override { return --refs_; }
  win::HRESULT CreateInstance(win::IUnknown* outer, win::REFIID iid, void** object) override {
    if (outer != nullptr) return win::CLASS_E_NOAGGREGATION;
    auto* broker = new FakeBroker(log_);
    // The new broker holds one reference. A successful query makes it two, and the Release below
    // leaves the caller's one; after a failed query the same Release brings it to zero and deletes
    // the broker.
    const win::HRESULT hr = broker->QueryInterface(iid, object);
    broker->Release();
    return hr;
  }
  win::HRESULT LockServer(bool) override { return win::S_OK; }

 private:
  FakeBroker::Log* log_;
  uint32_t refs_ = 1;
};

class ProtectedModeTest : public RegistryPreferenceStoreTest {
 protected:
  void SetUp() override {
    RegistryPreferenceStoreTest::SetUp();
    RegistryPreferenceStore::OverrideProtectedModeForTests(1);
  }
  void TearDown() override {
    // The override is set through a static function and would outlast this test, so it is put back
    // to -1 here.
    RegistryPreferenceStore::OverrideProtectedModeForTests(-1);
    RegistryPreferenceStoreTest::TearDown();
  }
};

TEST_F(ProtectedModeTest, EveryCallGoesThroughTheBroker) {
  FakeBroker::Log log;
  BrokerFactory factory(&log);
  uint32_t cookie = 0;
  // Registered before the store is made, so that the store finds this factory when it asks COM for
  // the broker.
  ASSERT_EQ(win::CoRegisterClassObject(CLSID_RegistryBroker, &factory, win::CLSCTX_LOCAL_SERVER,
                                       win::REGCLS_MULTIPLEUSE, &cookie),
            win::S_OK);
  SetRawValue(win::HKEY_CURRENT_USER, kRoot + u"\\P", u"bOn", win::REG_DWORD, Bytes({1, 0, 0, 0}));
  {
    RegistryPreferenceStore store{KQString("P")};
    ASSERT_TRUE(store.IsOpen());
    store.SetText(KQString("Name"), KQString("via broker"));
    EXPECT_EQ(WideOf(store.GetText(KQString("Name"), KQString())), u"via broker");
    EXPECT_TRUE(store.GetBool(KQString("On"), false));
    EXPECT_TRUE(store.GetBool(KQString("Off"), true));
    EXPECT_TRUE(store.DeleteText(KQString("Name")));
    // The value is gone by now, so the broker answers 0x80070002; the store must take that as
    // success, as it does on the direct path.
    EXPECT_TRUE(store.DeleteText(KQString("Name")));
    EXPECT_EQ(WideOf(store.GetText(KQString("Name"), KQString("gone"))), u"gone");

    SetRawValue(win::HKEY_CURRENT_USER, kRoot + u"\\P", u"tShort", win::REG_SZ, Bytes({'x', 0, 0, 0}));
    // From here on the four bytes of tShort are reported as five. The store must refuse the answer
    // instead of reading past the vector, so the default comes back.
    log.shortValues = true;
    EXPECT_EQ(WideOf(store.GetText(KQString("Short"), KQString("refused"))), u"refused");
  }
  ASSERT_FALSE(log.paths.empty());
  EXPECT_EQ(log.roots[0], u"HKEY_CURRENT_USER");
  EXPECT_EQ(log.paths[0], kRoot + u"\\P");
  EXPECT_EQ(log.access[0], 0x1000Bu);
  EXPECT_EQ(RawValue(kRoot + u"\\P", u"tName").first, win::REG_NONE);
  // The factory lives on this stack frame, so COM must let go of it before the function returns.
  EXPECT_EQ(win::CoRevokeClassObject(cookie), win::S_OK);
}

// The value does exist in the registry, so getting the default shows that the store does not fall
// back to reading it directly.
TEST_F(ProtectedModeTest, WithoutABrokerNoKeyOpens) {
  SetRawValue(win::HKEY_CURRENT_USER, kRoot + u"\\P", u"tName", win::REG_SZ, Bytes({'x', 0, 0, 0}));
  RegistryPreferenceStore store{KQString("P")};
  EXPECT_FALSE(store.IsOpen());
  EXPECT_EQ(WideOf(store.GetText(KQString("Name"), KQString("default"))), u"default");
  EXPECT_EQ(SetTextError(store, "Name"), "error setting key tName");
}

}  // namespace
