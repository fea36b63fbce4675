#include "identity/StoredAccounts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "identity/CredentialStore.h"
#include "identity/ServiceSettings.h"
#include "platform/dpapi/dpapi.h"
#include "platform/registry/registry.h"
#include "runtime/settings/RegistrySettings.h"
#include "runtime/util/TimeUtils.h"
#include "tests/support/FaultHooks.h"
#include "tests/support/RegistryTestUtil.h"
#include "tests/support/TestEnvironment.h"

namespace {

const std::u16string kRoot = u"Software\\Brevant\\Brevant Synchronizer\\ZD";
constexpr char kHost[] = "auth.example.test:8443";
constexpr char kPlaceholder[] = "PlaceholderWord";

std::string Utf8(const KQString& text) { return KQString(text).getUtf8(); }

struct Loaded {
  bool found = false;
  uint16_t fromStore = 9;
  StoredAccount account;
};
Loaded LoadAccount() {
  Loaded out;
  out.found = StoredAccounts().Load(&out.account, &out.fromStore);
  return out;
}
std::string Field(const Loaded& l, size_t field) { return Utf8(l.account.at(field)); }

bool SaveRemote(const char* access, const char* refresh = "r1", const char* email = "u@example.test") {
  return StoredAccounts().Save(kPlaceholder, access, "1000", refresh, "2000", "d1", "3000", "dev-1", email, 1);
}
bool SaveSso(const char* access, const char* email = "u@example.test") {
  return StoredAccounts().Save(kPlaceholder, access, "1000", "ignored", "2000", "ignored", "3000", "ignored", email,
                               0);
}

// A record as another program sharing the store would write it.
void SaveForeign(std::initializer_list<std::pair<size_t, const char*>> fields) {
  StoredAccount account;
  account.at(StoredAccount::kServiceHost) = KQString(kHost);
  account.at(StoredAccount::kServiceKey) = KQString("FolinarHub");
  for (const auto& [field, text] : fields) account.at(field) = KQString(text);
  CredentialStore::Save(account);
}

bool RegistryHoldsAccount() {
  win::HKEY key = nullptr;
  const std::u16string path = kRoot + u"\\CredentialsV4";
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, path.c_str(), 0, win::KEY_QUERY_VALUE, &key) != 0) return false;
  char16_t name[64];
  uint32_t units = 64;
  const bool any = win::RegEnumValueW(key, 0, name, &units, nullptr, nullptr, nullptr, nullptr) == 0;
  win::RegCloseKey(key);
  return any;
}

class StoredAccountsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nimbrel::test::ClearProductKeys();
    WriteRegistryStrings(u"ServiceDefaults", {{u"tAccountHost", u"auth.example.test:8443"}});
    ServiceSettings::GetInstance();
  }
  void SetUp() override { Reset(); }
  // No faults, no account in either place.
  void Reset() {
    win::testing::SetRegistryFaultHook(nullptr);
    win::testing::SetDpapiFaultHook(nullptr);
    win::RegDeleteTreeW(win::HKEY_CURRENT_USER, (kRoot + u"\\CredentialsV4").c_str());
    while (LoadAccount().found) ASSERT_TRUE(StoredAccounts().Remove());
  }
  void TearDown() override {
    win::testing::SetRegistryFaultHook(nullptr);
    win::testing::SetDpapiFaultHook(nullptr);
  }
};

TEST_F(StoredAccountsTest, NothingStored) {
  const Loaded l = LoadAccount();
  EXPECT_FALSE(l.found);
  EXPECT_EQ(l.fromStore, 0);
  EXPECT_EQ(Field(l, 0), kHost) << "the key fields are filled anyway";
  EXPECT_EQ(Field(l, 1), "FolinarHub");
  std::string token = "x", expiry = "y", id = "z";
  EXPECT_FALSE(StoredAccounts().GetDeviceCredentials(&token, &expiry, &id));
  EXPECT_EQ(token + expiry + id, "");
  std::string secondary = "unchanged";
  EXPECT_TRUE(StoredAccounts().GetSecondaryAccessToken(&secondary));
  EXPECT_EQ(secondary, "unchanged");
  EXPECT_EQ(StoredAccounts().GetEmail(), "");
  uint16_t fromStore = 5;
  EXPECT_FALSE(StoredAccounts().GetAccessToken(&token, &expiry, &fromStore));
  EXPECT_EQ(fromStore, 0);
  EXPECT_TRUE(StoredAccounts().Remove());
  EXPECT_TRUE(StoredAccounts().Save(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, 0));
}

TEST_F(StoredAccountsTest, Lifecycle) {
  const int64_t before = GetCurrentTimeSeconds();
  ASSERT_TRUE(SaveSso("a-sso"));
  Loaded l = LoadAccount();
  ASSERT_TRUE(l.found);
  EXPECT_EQ(l.fromStore, 0);
  EXPECT_FALSE(RegistryHoldsAccount()) << "single sign-on stays in memory";
  EXPECT_EQ(Field(l, StoredAccount::kKind), "SSO_BREVANT");
  EXPECT_EQ(Field(l, StoredAccount::kAuthPlaceholder), kPlaceholder);
  EXPECT_EQ(Field(l, StoredAccount::kEmail), "u@example.test");
  EXPECT_EQ(Field(l, StoredAccount::kAccessToken), "a-sso");
  EXPECT_EQ(Field(l, StoredAccount::kAccessExpiry), "1000");
  for (size_t f = StoredAccount::kRefreshToken; f <= StoredAccount::kDeviceId; ++f) EXPECT_EQ(Field(l, f), "") << f;

  // A persistent account replaces the cached one.
  ASSERT_TRUE(SaveRemote("a-rmt"));
  l = LoadAccount();
  ASSERT_TRUE(l.found);
  EXPECT_EQ(l.fromStore, 1);
  EXPECT_EQ(Field(l, StoredAccount::kKind), "RMT_TOLOMA");
  EXPECT_EQ(Field(l, StoredAccount::kAuthPlaceholder), StoredAccounts::kRemotePlaceholder);
  const char* expected[] = {"a-rmt", "1000", "r1", "2000", "d1", "3000", "dev-1"};
  for (size_t f = StoredAccount::kAccessToken; f <= StoredAccount::kDeviceId; ++f) {
    EXPECT_EQ(Field(l, f), expected[f - StoredAccount::kAccessToken]) << f;
  }
  const int64_t saved = std::stoll(Field(l, StoredAccount::kSaveTime));
  EXPECT_GE(saved, before);
  EXPECT_LE(saved, GetCurrentTimeSeconds());
  EXPECT_EQ(StoredAccounts().GetEmail(), "u@example.test");
  std::string token, expiry, id;
  ASSERT_TRUE(StoredAccounts().GetDeviceCredentials(&token, &expiry, &id));
  EXPECT_EQ(token + "|" + expiry + "|" + id, "d1|3000|dev-1");
  uint16_t fromStore = 0;
  ASSERT_TRUE(StoredAccounts().GetRefreshToken(&token, &expiry, &fromStore));
  EXPECT_EQ(token + "|" + expiry, "r1|2000");
  EXPECT_EQ(fromStore, 1);

  // The cached account is gone, not just hidden behind the stored one.
  win::RegDeleteTreeW(win::HKEY_CURRENT_USER, (kRoot + u"\\CredentialsV4").c_str());
  EXPECT_FALSE(LoadAccount().found);

  // A null placeholder removes both forms.
  ASSERT_TRUE(SaveSso("a-sso"));
  ASSERT_TRUE(SaveRemote("a-rmt"));
  EXPECT_TRUE(StoredAccounts().Save(nullptr, "x", "1", "x", "1", "x", "1", "x", "x", 1));
  EXPECT_FALSE(LoadAccount().found);
  EXPECT_FALSE(RegistryHoldsAccount());

  // An empty refresh token is not copied out.
  ASSERT_TRUE(SaveRemote("a-rmt", ""));
  token = "old";
  ASSERT_TRUE(StoredAccounts().GetRefreshToken(&token, &expiry, &fromStore));
  EXPECT_EQ(token, "old");
}

TEST_F(StoredAccountsTest, SecondaryAccessTokenComesFromTheStoreOnly) {
  ASSERT_TRUE(SaveSso("a"));
  std::string token = "unchanged";
  EXPECT_TRUE(StoredAccounts().GetSecondaryAccessToken(&token));
  EXPECT_EQ(token, "unchanged");
  ASSERT_TRUE(SaveRemote("a"));
  EXPECT_FALSE(StoredAccounts().GetSecondaryAccessToken(&token));
  SaveForeign({{2, "u@x"}, {4, "Other"}, {5, "RMT_TOLOMA"}, {7, "secondary"}, {8, "9999"}});
  EXPECT_TRUE(StoredAccounts().GetSecondaryAccessToken(&token));
  EXPECT_EQ(token, "secondary");
}

TEST_F(StoredAccountsTest, UpdateTokensTable) {
  enum Setup { kNone, kSso, kRemote, kRemoteWithoutEmail, kForeignSecondaryOnly, kForeignNoTokens };
  struct Case {
    const char* what;
    Setup setup;
    const char* access;
    const char* accessExpiry;
    const char* refresh;
    const char* refreshExpiry;
    bool updated;
    const char* fields;  // 9|10|11|12 afterwards ("" when no account)
  };
  const Case cases[] = {
      {"no access token", kRemote, nullptr, "5", "r2", "6", false, "a0|1000|r1|2000"},
      {"empty access expiry", kRemote, "a2", "", "r2", "6", false, "a0|1000|r1|2000"},
      {"no account", kNone, "a2", "5", "r2", "6", false, ""},
      {"stored: all four replaced", kRemote, "a2", "5", "r2", "6", true, "a2|5|r2|6"},
      {"stored: refresh replaced even by nothing", kRemote, "a2", "5", nullptr, nullptr, true, "a2|5||"},
      {"stored without e-mail", kRemoteWithoutEmail, "a2", "5", "r2", "6", false, "a0|1000|r1|2000"},
      {"cached: refresh fields kept", kSso, "a2", "5", "r2", "6", true, "a2|5||"},
      {"other program's record with a secondary token", kForeignSecondaryOnly, "a2", "5", "r2", "6", true,
       "a2|5|r2|6"},
      {"other program's record without tokens", kForeignNoTokens, "a2", "5", "r2", "6", false, "|||"},
  };
  for (const Case& c : cases) {
    Reset();
    switch (c.setup) {
      case kNone:
        break;
      case kSso:
        ASSERT_TRUE(SaveSso("a0"));
        break;
      case kRemote:
        ASSERT_TRUE(SaveRemote("a0"));
        break;
      case kRemoteWithoutEmail:
        ASSERT_TRUE(SaveRemote("a0", "r1", nullptr));
        break;
      case kForeignSecondaryOnly:
        SaveForeign({{2, "u@x"}, {4, "Other"}, {5, "RMT_TOLOMA"}, {7, "s"}, {8, "9"}});
        break;
      case kForeignNoTokens:
        SaveForeign({{2, "u@x"}, {4, "Other"}, {5, "RMT_TOLOMA"}});
        break;
    }
    const bool fromStoreBefore = LoadAccount().fromStore == 1;
    EXPECT_EQ(StoredAccounts().UpdateTokens(c.access, c.accessExpiry, c.refresh, c.refreshExpiry), c.updated)
        << c.what;
    const Loaded l = LoadAccount();
    const std::string fields =
        l.found ? Field(l, 9) + "|" + Field(l, 10) + "|" + Field(l, 11) + "|" + Field(l, 12) : std::string();
    EXPECT_EQ(fields, c.fields) << c.what;
    EXPECT_EQ(l.fromStore == 1, fromStoreBefore) << c.what << ": the account stays where it was";
  }
}

TEST_F(StoredAccountsTest, AReadOnlyStoreKeepsTheOldAccount) {
  ASSERT_TRUE(SaveRemote("a0"));
  win::testing::SetRegistryFaultHook(
      nimbrel::test::FailCalls(win::ERROR_ACCESS_DENIED, nimbrel::test::kRegistryWrites));
  EXPECT_FALSE(StoredAccounts().UpdateTokens("a2", "5", "r2", "6"));
  EXPECT_FALSE(SaveRemote("a3"));
  EXPECT_FALSE(SaveSso("a4"));
  EXPECT_FALSE(StoredAccounts().Save(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, 0));
  EXPECT_FALSE(StoredAccounts().Remove());
  win::testing::SetRegistryFaultHook(nullptr);

  const Loaded l = LoadAccount();
  ASSERT_TRUE(l.found);
  EXPECT_EQ(l.fromStore, 1);
  EXPECT_EQ(Field(l, StoredAccount::kAccessToken), "a0");
  EXPECT_EQ(Field(l, StoredAccount::kRefreshToken), "r1");
  EXPECT_EQ(Field(l, StoredAccount::kDeviceToken), "d1");
  // Nothing was cached behind it by the failed single-sign-on save.
  ASSERT_TRUE(StoredAccounts().Remove());
  EXPECT_FALSE(LoadAccount().found);
}

TEST_F(StoredAccountsTest, AFailedEncryptionKeepsTheOldAccount) {
  ASSERT_TRUE(SaveRemote("a0"));
  win::testing::SetDpapiFaultHook([](std::string_view) { return win::ERROR_ACCESS_DENIED; });
  EXPECT_FALSE(SaveRemote("a1"));
  EXPECT_FALSE(SaveSso("a2"));
  EXPECT_FALSE(StoredAccounts().UpdateTokens("a3", "5", "r3", "6"));
  win::testing::SetDpapiFaultHook(nullptr);
  const Loaded l = LoadAccount();
  ASSERT_TRUE(l.found);
  EXPECT_EQ(l.fromStore, 1);
  EXPECT_EQ(Field(l, StoredAccount::kAccessToken), "a0");
  EXPECT_EQ(Field(l, StoredAccount::kDeviceId), "dev-1");
}

TEST_F(StoredAccountsTest, ConcurrentUpdatesAndReads) {
  ASSERT_TRUE(SaveRemote("a0"));
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failed] {
      for (int i = 0; i < 10; ++i) {
        const std::string token = "a" + std::to_string(t) + "-" + std::to_string(i);
        if (t % 2 == 0) {
          if (!StoredAccounts().UpdateTokens(token.c_str(), "5", "r", "6")) failed = true;
        } else {
          std::string access, expiry;
          uint16_t fromStore = 0;
          if (!StoredAccounts().GetAccessToken(&access, &expiry, &fromStore) || fromStore != 1) failed = true;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_FALSE(failed);
  const Loaded l = LoadAccount();
  ASSERT_TRUE(l.found);
  EXPECT_TRUE(Field(l, StoredAccount::kAccessToken) == "a0-9" || Field(l, StoredAccount::kAccessToken) == "a2-9");
}

// The settings are read once per process: these cases each run in a child
// of their own, against a registry of their own.
void InChild(const std::string& configDir, const std::u16string& accountHost, const std::u16string& tolomaUrl) {
  setenv("XDG_CONFIG_HOME", configDir.c_str(), 1);
  win::testing::ResetRegistryForTests();
  if (!accountHost.empty()) WriteRegistryStrings(u"ServiceDefaults", {{u"tAccountHost", accountHost}});
  if (!tolomaUrl.empty()) {
    nimbrel::test::SetText(win::HKEY_CURRENT_USER, kRoot + u"\\FolinarHub", u"tActiveSettings", u"P");
    for (const char16_t* name : {u"tApiKey", u"tSecret", u"tBaseURL", u"tHostURL", u"tZOVURL"}) {
      nimbrel::test::SetText(win::HKEY_CURRENT_USER, kRoot + u"\\FolinarHub\\P", name, u"x");
    }
    nimbrel::test::SetText(win::HKEY_CURRENT_USER, kRoot + u"\\FolinarHub\\P", u"tTolomaURL", tolomaUrl);
  }
}

void UserInfoIsNotPartOfTheKey() {
  InChild(nimbrel::test::MakeTempDir("userinfo").string(), u"", u"https://user:secret@Auth.Example.TEST:8443/");
  bool ok = SaveRemote("a");
  const Loaded l = LoadAccount();
  ok = ok && l.found && l.fromStore == 1 && Field(l, 0) == "auth.example.test:8443";
  std::exit(ok ? 0 : 1);
}

void NoHostMeansNoAccounts() {
  InChild(nimbrel::test::MakeTempDir("nohost").string(), u"", u"");
  std::string s;
  uint16_t f = 0;
  const bool anything = SaveRemote("a") || SaveSso("a") || LoadAccount().found ||
                        StoredAccounts().GetAccessToken(&s, &s, &f) || StoredAccounts().Remove() ||
                        StoredAccounts().UpdateTokens("a", "1", "r", "2") || !StoredAccounts().GetEmail().empty();
  std::exit(anything ? 1 : 0);
}

void MalformedUrlMeansNoAccounts() {
  InChild(nimbrel::test::MakeTempDir("badurl").string(), u"", u"https://bad host/");
  std::exit(SaveRemote("a") || LoadAccount().found ? 1 : 0);
}

void SaveWithHost(const std::string& dir, const char16_t* host) {
  InChild(dir, host, u"");
  std::exit(SaveRemote("a") ? 0 : 1);
}
void FindWithHost(const std::string& dir, const char16_t* host) {
  InChild(dir, host, u"");
  std::exit(LoadAccount().found ? 0 : 3);
}

TEST(StoredAccountsDeathTest, KeyFollowsTheAuthenticationUrl) {
  EXPECT_EXIT(UserInfoIsNotPartOfTheKey(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(NoHostMeansNoAccounts(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(MalformedUrlMeansNoAccounts(), ::testing::ExitedWithCode(0), "");
  const std::string dir = (nimbrel::test::TestRoot() / "hostchange").string();
  EXPECT_EXIT(SaveWithHost(dir, u"one.example.test"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(FindWithHost(dir, u"one.example.test"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(FindWithHost(dir, u"two.example.test"), ::testing::ExitedWithCode(3), "");
}

}  // namespace
