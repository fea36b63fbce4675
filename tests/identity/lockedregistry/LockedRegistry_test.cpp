// The user's registry held by another process's exclusive lock while a new
// process starts and signs in: nothing is taken for an absent value, nothing
// is reset or deleted, the operations fail, and once the lock is gone the
// configuration is read again and the stored sign-in serves.
#include <gtest/gtest.h>

#include <string>

#include "identity/COrviaDataManager.h"
#include "identity/KelmLibraryBinding.h"
#include "identity/StoredAccounts.h"
#include "platform/registry/registry.h"
#include "platform/system/system.h"
#include "platform/text/utf.h"
#include "runtime/settings/RegistrySettings.h"
#include "tests/identity/common/DataManagerTestPeer.h"
#include "tests/identity/common/IdentityEnvironment.h"
#include "tests/platform/registry/StoreLock.h"

namespace {

using nimbrel::test::IdentityEnvironment;
using nimbrel::test::Kelm;
using Peer = COrviaDataManagerTestPeer;

constexpr char kDefaultUser[] = KELM_TEST_DEFAULT_USER_ID;

COrviaDataManager* Dm() { return COrviaDataManager::GetInstance(); }

std::u16string Read(const char16_t* section, const char16_t* name) {
  std::u16string value = u"<absent>";
  ReadRegistryString(section, name, value);
  return value;
}

bool AccountStored() {
  std::string token, expiry;
  uint16_t from_store = 0;
  return StoredAccounts().GetAccessToken(&token, &expiry, &from_store) && from_store == 1;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(LockedRegistryTest, AHeldRegistryIsNoEmptyOne) {
  nimbrel::test::InstallKelm();
  IdentityEnvironment& env = IdentityEnvironment::Get();
  nimbrel::test::ResetDataManager();
  Kelm().reset();
  ASSERT_EQ(KelmLibraryBinding::Instance().GetState(), KelmLibraryBinding::kNone);

  // Signed in, as an earlier process left it.
  nimbrel::services::TokenAnswer issued;
  ASSERT_TRUE(
      env.server().state().RedeemDeviceToken(nimbrel::test::kDeviceId, nimbrel::test::kDeviceToken, &issued).ok());
  const std::string expiry = std::to_string(Peer::Now() + 3600000);
  ASSERT_TRUE(StoredAccounts().Save(StoredAccounts::kRemotePlaceholder, issued.access_token.c_str(), expiry.c_str(),
                                    issued.refresh_token.c_str(), "9223372036854775807", "", "", "",
                                    nimbrel::test::kUserEmail, 1));
  WriteRegistryStrings(u"Kelm", {{u"tClientGUID", nimbrel::text::Utf8ToUtf16(kDefaultUser)},
                                 {u"tFolinHelperClientID", u"HelperFromRegistry"}});
  WriteRegistryStrings(u"ShareIdentity", {{u"tEmail", u"ann@example.test"}});
  env.server().log().Clear();

  // A new process starts while the store is held.
  win::testing::ResetRegistryForTests();
  win::testing::SetRegistryBusyTimeoutForTests(50);
  std::string output;
  win::testing::SetDebugOutputSink([&](std::string_view text) { output.append(text).append("\n"); });
  regtest::StoreLock lock;
  ASSERT_TRUE(lock.locked());
  EXPECT_FALSE(Peer::ReadConfigurationAsNew());
  // One wait for the whole read, and a line that names the store.
  EXPECT_EQ(Count(output, "registry: "), 1u) << output;
  EXPECT_NE(output.find("HKEY_CURRENT_USER\\Software\\Brevant\\Brevant Folinar\\ZD\\Pellwick"), std::string::npos)
      << output;

  std::string token;
  EXPECT_EQ(Dm()->CheckSignIn(nullptr), 0);
  EXPECT_EQ(Dm()->GetAccessToken(&token), 0);
  EXPECT_EQ(Dm()->Initialize(nullptr), 0);
  Dm()->CheckUserChange();
  EXPECT_EQ(Dm()->SignInWithIdentityLibrary(), 0);
  EXPECT_EQ(KelmLibraryBinding::Instance().GetState(), KelmLibraryBinding::kNone);
  EXPECT_EQ(env.server().log().Size(), 0u);

  // The lock is gone: the next operation reads the configuration again.
  lock.Release();
  win::testing::SetDebugOutputSink(nullptr);
  EXPECT_EQ(Dm()->CheckSignIn(nullptr), 1);
  EXPECT_EQ(Dm()->GetUserId(), kDefaultUser);
  EXPECT_EQ(Dm()->Snapshot().access_token, issued.access_token);
  EXPECT_EQ(Dm()->Initialize(nullptr), 1);
  EXPECT_TRUE(AccountStored());
  EXPECT_EQ(Read(u"ShareIdentity", u"tEmail"), u"ann@example.test");
  EXPECT_EQ(Read(u"Kelm", u"tClientGUID"), nimbrel::text::Utf8ToUtf16(kDefaultUser));
  EXPECT_EQ(Kelm().LastArgument(KELM_TEST_REGISTER_CLIENT, 1), "HelperFromRegistry");
  EXPECT_EQ(Kelm().call_count(KELM_TEST_FETCH_ACCESS_TOKEN), 0u);
  EXPECT_EQ(env.server().log().Matching("POST", "/kelm/token/v1").size(), 0u);
}

}  // namespace
