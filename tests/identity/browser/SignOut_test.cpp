// The browser sign-out: a table of scripted sign-out pages on a raw TLS
// server (the exact URLs of each run, whether the credentials go), and one
// sign-out at the services stand-in after which the old tokens are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity/COrviaDataManager.h"
#include "identity/CredentialStore.h"
#include "identity/StoredAccounts.h"
#include "identity/browser/CSignInSession.h"
#include "platform/text/utf.h"
#include "platform/user/user.h"
#include "runtime/settings/RegistrySettings.h"
#include "tests/identity/common/DataManagerTestPeer.h"
#include "tests/identity/common/IdentityEnvironment.h"
#include "tests/support/RawTlsServer.h"
#include "tests/support/TestPki.h"

namespace {

using nimbrel::test::IdentityEnvironment;
using nimbrel::test::RawConnection;
using nimbrel::test::RawTlsServer;
using Peer = COrviaDataManagerTestPeer;

// On a port nothing listens on: the run ends before the page would load.
constexpr char kSuccessPage[] = "https://127.0.0.1:1/folinaroauth/success.html";
constexpr char kEncodedSuccessPage[] = "https%3A%2F%2F127.0.0.1%3A1%2Ffolinaroauth%2Fsuccess.html";
constexpr char kToken[] = "tok-1";
constexpr char kSecondary[] = "second+tok/=";

COrviaDataManager* Dm() { return COrviaDataManager::GetInstance(); }

void SetSuccessPage(const std::string& url) {
  WriteRegistryStrings(u"Kelm", {{u"tSuccessPageURL", nimbrel::text::Utf8ToUtf16(url)}});
}

bool AccountStored() {
  StoredAccount account;
  uint16_t from_store = 0;
  return StoredAccounts().Load(&account, &from_store) && from_store == 1;
}

// The account an earlier sign-in left, with a secondary token another
// program of the product added when asked.
void StoreAccount(bool with_secondary) {
  ASSERT_TRUE(StoredAccounts().Save(StoredAccounts::kRemotePlaceholder, kToken, "9999999999999", "refresh-1",
                                    "9999999999999", "device-1", "9999999999999", "device-id", "ann@example.test",
                                    1));
  if (!with_secondary) return;
  StoredAccount account;
  uint16_t from_store = 0;
  ASSERT_TRUE(StoredAccounts().Load(&account, &from_store));
  account.at(StoredAccount::kSecondaryAccessToken) = KQString(kSecondary);
  account.at(StoredAccount::kSecondaryAccessExpiry) = KQString("9999999999999");
  CredentialStore::Save(account);
}

class SignOutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IdentityEnvironment::Get(); }
  void SetUp() override { nimbrel::test::ResetDataManager(); }
  void TearDown() override {
    win::testing::SetUserFaultHook(nullptr);
    SetSuccessPage(IdentityEnvironment::Get().server().SuccessPage());
    holder_.reset();
    nimbrel::test::ResetDataManager();
  }

  CSignInSessionPtr holder_;
};

std::string Redirect(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

struct SignOutCase {
  const char* what;
  std::string answer;        // every connection's
  std::string success_page;  // "Kelm" "tSuccessPageURL"
  bool token = true;         // a valid access token is held
  bool secondary = false;    // the stored account has a secondary token
  bool fail_window = false;  // the window cannot be made
  bool close_owner = false;  // the host's main window is closed during the run
  bool signed_out = false;
  std::vector<std::string> tokens;  // the access_token of each run, in order; "*" for any
};

TEST_F(SignOutTest, ScriptedPages) {
  const std::string logout_page =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 22\r\n\r\n<p>Sign-out failed</p>";
  const RawTlsServer::Script stall = [](RawConnection& c) {
    c.ReadRequest();
    c.Stall(20000);
  };
  const SignOutCase cases[] = {
      {"straight to the success page", Redirect(kSuccessPage), kSuccessPage, true, false, false, false, true,
       {kToken}},
      {"the success page with a query", Redirect(std::string(kSuccessPage) + "?state=done"), kSuccessPage, true,
       false, false, false, true, {kToken}},
      {"the logout page renders itself", logout_page, kSuccessPage, true, false, false, false, false, {kToken}},
      {"a secondary token gets a run of its own", Redirect(kSuccessPage), kSuccessPage, true, true, false, false,
       true, {kToken, "second%2Btok%2F%3D"}},
      {"the window cannot be made", Redirect(kSuccessPage), kSuccessPage, true, false, true, false, false, {}},
      {"no access token", Redirect(kSuccessPage), kSuccessPage, false, false, false, false, false, {}},
      {"no success page", Redirect(kSuccessPage), "", true, false, false, false, false, {}},
      {"a success page on http", Redirect(kSuccessPage), "http://127.0.0.1:1/folinaroauth/success.html", true,
       false, false, false, false, {}},
      {"a success page elsewhere", Redirect(kSuccessPage), "https://127.0.0.1:1/other.html", true, false, false,
       false, false, {}},
      {"the host's main window closes first", "", kSuccessPage, true, false, false, true, false, {"*"}},
  };
  for (const SignOutCase& c : cases) {
    SCOPED_TRACE(c.what);
    nimbrel::test::ResetDataManager();
    holder_.reset();
    RawTlsServer server({c.answer.empty() ? stall : nimbrel::test::Answer(c.answer)}, nimbrel::test::TlsOptions());
    ASSERT_TRUE(server.ok());
    SetSuccessPage(c.success_page);
    if (c.token) StoreAccount(c.secondary);
    const std::string host = server.Url("");
    Peer::Edit([&](COrviaDataManager::Fields& f) {
      f.identity_host = host;
      if (c.token) {
        f.access_token = kToken;
        f.access_token_expiry = INT64_MAX;
        f.user_id = nimbrel::test::kUserId;
      }
    });
    if (c.fail_window) {
      win::testing::SetUserFaultHook(
          [](std::string_view call) { return call == "CreateWindowExW" ? 8u : 0u; });
    }
    win::HWND main = nullptr;
    if (c.close_owner) {
      main = win::CreateWindowExW(0, u"Static", u"main", win::WS_VISIBLE, 0, 0, 800, 600, nullptr, nullptr, nullptr,
                                  nullptr);
      win::PostMessageW(main, win::WM_SYSCOMMAND, win::SC_CLOSE, 0);
    }

    EXPECT_EQ(CSignInSession::SignOut(&holder_, 0), c.signed_out);
    win::testing::SetUserFaultHook(nullptr);
    if (main != nullptr) {
      EXPECT_FALSE(win::IsWindow(main));  // its close went on as usual
      win::DestroyWindow(main);
    }

    EXPECT_EQ(AccountStored(), c.token && !c.signed_out);
    EXPECT_EQ(Dm()->Snapshot().access_token.empty(), !c.token || c.signed_out);
    std::vector<std::string> runs;
    for (const std::string& request : server.Requests()) {
      if (request.rfind("GET /kelm/logout/v1?", 0) != 0) continue;
      runs.push_back(request);
    }
    if (c.tokens == std::vector<std::string>{"*"}) continue;  // the close races the first hop
    ASSERT_EQ(runs.size(), c.tokens.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i], "GET /kelm/logout/v1?redirect_uri=" + std::string(kEncodedSuccessPage) +
                             "&access_token=" + c.tokens[i] + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(server.port()) + "\r\n\r\n");
    }
  }
}

// A real sign-out: the service ends the token's session, so both tokens
// the session had are refused afterwards.
TEST_F(SignOutTest, TheServiceRefusesTheOldTokensAfterwards) {
  IdentityEnvironment& env = IdentityEnvironment::Get();
  ASSERT_TRUE(nimbrel::test::SignInByDeviceGrant());
  ASSERT_EQ(Dm()->Initialize(nullptr), 1);
  ASSERT_EQ(Dm()->FetchRootFolderId(), 1);
  const COrviaDataManager::Fields signed_in = Dm()->Snapshot();
  ASSERT_FALSE(signed_in.access_token.empty());
  env.server().log().Clear();

  ASSERT_TRUE(CSignInSession::SignOut(&holder_, 0));
  const auto logout = env.server().log().Matching("GET", "/kelm/logout/v1");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].status, 302);
  EXPECT_FALSE(logout[0].HasHeader("Cookie"));
  EXPECT_TRUE(Dm()->Snapshot().access_token.empty());
  std::string user;
  EXPECT_EQ(env.server().state().Authenticate(signed_in.access_token, &user), nimbrel::services::AuthStatus::kRevoked);

  // The old access token no longer opens the storage, and the old refresh
  // token renews nothing.
  env.server().log().Clear();
  Peer::Edit([&](COrviaDataManager::Fields& f) {
    f.access_token = signed_in.access_token;
    f.access_token_expiry = signed_in.access_token_expiry;
    f.refresh_token = signed_in.refresh_token;
    f.refresh_token_expiry = signed_in.refresh_token_expiry;
    f.root_folder_id.clear();
  });
  EXPECT_EQ(Dm()->FetchRootFolderId(), 0);
  EXPECT_EQ(Dm()->RefreshAccessToken(), 0);
  const auto entries = env.server().log().Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].status, 401);
  EXPECT_EQ(entries[1].path, "/kelm/token/v1");
  EXPECT_EQ(entries[1].status, 400);
}

}  // namespace
