// The access token's margins and its renewal by the refresh and device
// grants, through the real request manager: against a raw TLS server where
// the exact form body matters, and against the services stand-in for real
// token answers. The identity library is not installed here, so single
// sign-on always fails and no user-change check runs.
#include <gtest/gtest.h>

#include <string>

#include "identity/COrviaDataManager.h"
#include "identity/StoredAccounts.h"
#include "identity/TokenAnswer.h"
#include "identity/TokenEndpoint.h"
#include "runtime/settings/RegistrySettings.h"
#include "tests/identity/common/DataManagerTestPeer.h"
#include "tests/identity/common/IdentityEnvironment.h"
#include "tests/identity/common/TokenText.h"
#include "tests/support/TestPki.h"

namespace {

using nimbrel::test::BodyOf;
using nimbrel::test::HttpOk;
using nimbrel::test::IdentityEnvironment;
using nimbrel::test::RawTlsServer;
using nimbrel::test::RefreshJwt;
using Peer = COrviaDataManagerTestPeer;

constexpr int64_t kNow = 1700000000000;
constexpr char kStoredRefresh[] = "stored.refresh.token";

COrviaDataManager* Dm() { return COrviaDataManager::GetInstance(); }

std::string Text(int64_t v) { return std::to_string(v); }

// A persistent account as an earlier sign-in leaves it.
void StoreAccount(int64_t access_expiry, const std::string& refresh, int64_t refresh_expiry, int64_t device_expiry) {
  ASSERT_TRUE(StoredAccounts().Save(StoredAccounts::kRemotePlaceholder, "stored-access", Text(access_expiry).c_str(),
                                    refresh.c_str(), Text(refresh_expiry).c_str(), "stored-device-token",
                                    Text(device_expiry).c_str(), "stored-device-id", "stored@example.test", 1));
}

std::string TokenJson(const std::string& access = "new-access") {
  return R"({"access_token":")" + access + R"(","expires_in":3600000,"refresh_token":")" + RefreshJwt(1209600000) +
         R"(","displayName":"Ann Example","name":"Ann E","first_name":"Ann","email":"ann@example.test","userId":"U1"})";
}

class GrantsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IdentityEnvironment::Get(); }
  void SetUp() override { nimbrel::test::ResetDataManager(); }
  void TearDown() override { nimbrel::test::ResetDataManager(); }

  // The token endpoint on a raw server answering every request with `json`.
  std::unique_ptr<RawTlsServer> RawEndpoint(const std::string& json) {
    auto server = std::make_unique<RawTlsServer>(std::vector<RawTlsServer::Script>{nimbrel::test::Answer(HttpOk(json))},
                                                 nimbrel::test::TlsOptions());
    const std::string host = server->Url("");
    Peer::Edit([&](COrviaDataManager::Fields& f) { f.identity_host = host; });
    return server;
  }
  IdentityEnvironment& env() { return IdentityEnvironment::Get(); }
};

struct MarginCase {
  const char* name;
  int64_t access, refresh, device;  // stored expiries, relative to now
  uint16_t answer;
  const char* grant;  // the one request's grant type, or "" for none
};

TEST_F(GrantsTest, MarginTable) {
  const MarginCase cases[] = {
      {"access just valid", 10000, 60000, 60000, 1, ""},
      {"access just due: refresh grant", 9999, 60000, 60000, 1, "grant_type=refresh_token&"},
      {"refresh just due: device grant", 9999, 59999, 60000, 1, "grant_type=device&"},
      {"device just due too: nothing", 9999, 59999, 59999, 0, ""},
  };
  for (const auto& c : cases) {
    nimbrel::test::ResetDataManager();
    auto raw = RawEndpoint(TokenJson());
    Peer::Freeze(kNow);
    StoreAccount(kNow + c.access, kStoredRefresh, kNow + c.refresh, kNow + c.device);
    std::string token = "untouched";
    EXPECT_EQ(Dm()->GetAccessToken(&token), c.answer) << c.name;
    const auto requests = raw->Requests();
    if (*c.grant == '\0') {
      EXPECT_TRUE(requests.empty()) << c.name;
      EXPECT_EQ(token, c.answer ? "stored-access" : "untouched") << c.name;
    } else {
      ASSERT_EQ(requests.size(), 1u) << c.name;
      EXPECT_EQ(BodyOf(requests[0]).rfind(c.grant, 0), 0u) << c.name << ": " << BodyOf(requests[0]).substr(0, 30);
      EXPECT_EQ(token, "new-access") << c.name;
    }
  }
}

TEST_F(GrantsTest, RefreshGrantGoldenBodyAndWhatItSaves) {
  auto raw = RawEndpoint(TokenJson());
  Peer::Freeze(kNow);
  // "&", "+" and "%" in a value go out escaped and cannot add a field.
  StoreAccount(kNow, "r&scope=x+y%41", kNow + 3600000, kNow + 3600000);
  ASSERT_EQ(Dm()->RefreshAccessToken(), 1);
  ASSERT_EQ(raw->Requests().size(), 1u);
  const std::string request = raw->Requests()[0];
  EXPECT_EQ(request.rfind("POST /kelm/token/v1 HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(request.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  std::string expected = "grant_type=refresh_token&client_id=BrevantFolinar9&client_secret=" + env().secret() +
                         "&refresh_token=r%26scope%3Dx%2By%2541&scope=";
  AppendFormValue(&expected, kTokenScopeList);
  EXPECT_EQ(BodyOf(request), expected);

  const COrviaDataManager::Fields f = Dm()->Snapshot();
  EXPECT_EQ(f.access_token, "new-access");
  EXPECT_EQ(f.access_token_expiry, kNow + 3600000);
  EXPECT_EQ(f.refresh_token, RefreshJwt(1209600000));
  EXPECT_EQ(f.refresh_token_expiry, kNow + 1209600000);
  EXPECT_EQ(f.display_name, "Ann Example");
  EXPECT_EQ(f.first_name, "");    // not read by the refresh grant
  EXPECT_EQ(f.token_user_id, "");  // nor this
  EXPECT_EQ(f.signed_in, 1);      // the account came from the credential store
  EXPECT_EQ(f.user_email, "stored@example.test");

  std::string token, expiry, refresh, refresh_expiry;
  uint16_t from_store = 0;
  ASSERT_TRUE(StoredAccounts().GetAccessToken(&token, &expiry, &from_store));
  EXPECT_EQ(token, "new-access");
  EXPECT_EQ(expiry, Text(kNow + 3600000));
  ASSERT_TRUE(StoredAccounts().GetRefreshToken(&refresh, &refresh_expiry, &from_store));
  EXPECT_EQ(refresh, RefreshJwt(1209600000));
  EXPECT_EQ(refresh_expiry, Text(kNow + 1209600000));
  std::u16string full_name;
  ASSERT_TRUE(ReadRegistryString(u"ShareIdentity", u"tFullName", full_name));
  EXPECT_EQ(full_name, u"Ann Example");
}

TEST_F(GrantsTest, DeviceGrantGoldenBody) {
  auto raw = RawEndpoint(TokenJson());
  Peer::Freeze(kNow);
  Peer::Edit([](COrviaDataManager::Fields& f) {
    f.device_token = "dt+1";
    f.device_id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    f.device_token_expiry = kNow + 60000;
  });
  ASSERT_EQ(Dm()->RequestDeviceGrant(), 1);
  ASSERT_EQ(raw->Requests().size(), 1u);
  EXPECT_EQ(BodyOf(raw->Requests()[0]),
            "grant_type=device&device_id=6f9619ff-8b86-d011-b42d-00c04fc964ff&client_id=BrevantFolinar9"
            "&client_secret=" + env().secret() + "&device_token=dt%2B1");
  const COrviaDataManager::Fields f = Dm()->Snapshot();
  EXPECT_EQ(f.token_user_id, "U1");
  EXPECT_EQ(f.first_name, "Ann");
  EXPECT_EQ(f.signed_in, 1);  // always, after a device grant
}

// The services stand-in's real answers: a device grant signs in, a refresh
// grant renews within the same session.
TEST_F(GrantsTest, RefreshAndDeviceAnswersFromTheService) {
  Peer::Edit([](COrviaDataManager::Fields& f) {
    f.device_token = nimbrel::test::kDeviceToken;
    f.device_id = nimbrel::test::kDeviceId;
    f.device_token_expiry = INT64_MAX;
  });
  ASSERT_EQ(Dm()->RequestDeviceGrant(), 1);
  COrviaDataManager::Fields f = Dm()->Snapshot();
  EXPECT_FALSE(f.access_token.empty());
  EXPECT_GT(f.access_token_expiry, Peer::Now());
  EXPECT_GT(f.refresh_token_expiry, Peer::Now() + 60000);  // from the JWT payload
  EXPECT_EQ(f.token_user_id, nimbrel::test::kUserId);
  EXPECT_EQ(f.display_name, nimbrel::test::kDisplayName);
  EXPECT_EQ(f.first_name, "Ann");
  EXPECT_EQ(f.token_email, nimbrel::test::kUserEmail);
  EXPECT_EQ(f.user_email, nimbrel::test::kUserEmail);
  const std::string first_access = f.access_token;

  Peer::Edit([](COrviaDataManager::Fields& f) { f.first_name = "kept"; });
  ASSERT_EQ(Dm()->RefreshAccessToken(), 1);
  f = Dm()->Snapshot();
  EXPECT_NE(f.access_token, first_access);
  EXPECT_EQ(f.first_name, "kept");
  EXPECT_EQ(f.display_name, nimbrel::test::kDisplayName);
  EXPECT_EQ(env().server().log().Matching("POST", "/kelm/token/v1").size(), 2u);

  std::string header;
  ASSERT_EQ(Dm()->GetAuthorizationHeader(&header), 1);
  EXPECT_EQ(header, "Bearer " + f.access_token);
}

// Refused or unreadable answers leave the tokens held before the grant.
TEST_F(GrantsTest, AFailedGrantKeepsTheLiveTokens) {
  const std::pair<int, std::string> answers[] = {
      {400, R"({"error":"invalid_grant"})"},
      {200, R"({"error":"none"})"},
      {200, R"({"refresh_token":"r","expires_in":3600000})"},  // no access token
      {200, "not json"},
      {500, ""},
  };
  for (const auto& [status, body] : answers) {
    nimbrel::test::ResetDataManager();
    nimbrel::services::Fault fault;
    fault.method = "POST";
    fault.path = "/kelm/token/v1";
    fault.status = status;
    fault.body = body;
    env().server().faults().Add(fault);
    Peer::Edit([](COrviaDataManager::Fields& f) {
      f.access_token = "live-access";
      f.access_token_expiry = 5;
      f.refresh_token = "live-refresh";
      f.refresh_token_expiry = INT64_MAX;
      f.display_name = "Live Name";
      f.token_email = f.user_email = "live@example.test";
    });
    EXPECT_EQ(Dm()->RefreshAccessToken(), 0) << status << " " << body;
    const COrviaDataManager::Fields f = Dm()->Snapshot();
    EXPECT_EQ(f.access_token, "live-access") << body;
    EXPECT_EQ(f.access_token_expiry, 5) << body;
    EXPECT_EQ(f.refresh_token, "live-refresh") << body;
    EXPECT_EQ(f.display_name, "Live Name") << body;
    EXPECT_EQ(f.user_email, "live@example.test") << body;
    EXPECT_EQ(env().server().log().Matching("POST", "/kelm/token/v1").size(), 1u) << body;
  }
}

// Without an https identity host or a client secret no grant is sent and
// nothing changes.
TEST_F(GrantsTest, NoIdentityServiceNoRequest) {
  const char* hosts[] = {"", "http://127.0.0.1:9", "127.0.0.1", "https://"};
  for (const char* host : hosts) {
    nimbrel::test::ResetDataManager();
    StoreAccount(1, kStoredRefresh, INT64_MAX, INT64_MAX);
    Peer::Edit([&](COrviaDataManager::Fields& f) {
      f.identity_host = host;
      f.user_id = "U1";
    });
    std::string token = "untouched";
    EXPECT_EQ(Dm()->GetAccessToken(&token), 0) << host;
    EXPECT_EQ(token, "untouched");
    EXPECT_EQ(Dm()->RequestDeviceGrant(), 0) << host;
    EXPECT_EQ(Dm()->SignInWithIdentityLibrary(), 0) << host;
    EXPECT_EQ(env().server().log().Size(), 0u) << host;
    EXPECT_EQ(Dm()->GetUserId(), "U1") << host;
    std::string stored, expiry;
    uint16_t from_store = 0;
    EXPECT_TRUE(StoredAccounts().GetAccessToken(&stored, &expiry, &from_store)) << host;
  }
  nimbrel::test::ResetDataManager();
  StoreAccount(1, kStoredRefresh, INT64_MAX, INT64_MAX);
  Peer::Edit([](COrviaDataManager::Fields& f) { f.identity_client_secret.clear(); });
  EXPECT_EQ(Dm()->RefreshAccessToken(), 0);
  EXPECT_EQ(env().server().log().Size(), 0u);
  Peer::Edit([&](COrviaDataManager::Fields& f) { f.identity_client_secret = env().secret(); });
}

TEST_F(GrantsTest, CheckSignInWithoutAnyAccountSendsNothing) {
  EXPECT_EQ(Dm()->CheckSignIn(nullptr), 0);
  EXPECT_EQ(env().server().log().Size(), 0u);
}

// A stored account whose access token is due: the check renews it with the
// stored refresh token, sees the stored token differ from the new one, and
// starts again from the stored account, which the renewal rewrote.
TEST_F(GrantsTest, CheckSignInRenewsFromTheStoredAccount) {
  Peer::Edit([](COrviaDataManager::Fields& f) {
    f.device_token = nimbrel::test::kDeviceToken;
    f.device_id = nimbrel::test::kDeviceId;
    f.device_token_expiry = INT64_MAX;
  });
  ASSERT_EQ(Dm()->RequestDeviceGrant(), 1);
  const COrviaDataManager::Fields signed_in = Dm()->Snapshot();
  StoreAccount(1, signed_in.refresh_token, signed_in.refresh_token_expiry, INT64_MAX);
  Dm()->SetUserLimits(1, 1, {});
  Dm()->ClearTokens();

  EXPECT_EQ(Dm()->CheckSignIn(nullptr), 1);
  const COrviaDataManager::Fields f = Dm()->Snapshot();
  EXPECT_FALSE(f.access_token.empty());
  EXPECT_NE(f.access_token, signed_in.access_token);
  EXPECT_FALSE(f.limits);  // dropped with the old token
  EXPECT_EQ(env().server().log().Matching("POST", "/kelm/token/v1").size(), 2u);
  std::string stored, expiry;
  uint16_t from_store = 0;
  ASSERT_TRUE(StoredAccounts().GetAccessToken(&stored, &expiry, &from_store));
  EXPECT_EQ(stored, f.access_token);
}

// A service that answers lifetimes too short to use (here a proxy that
// rewrites a real answer's "expires_in"): one grant serves a whole run of
// requests, and the next comes only once the margin has passed.
TEST_F(GrantsTest, ShortLifetimesRenewOncePerMargin) {
  const char* lifetimes[] = {R"("expires_in":0,)", R"("expires_in":-5000,)", "", R"("expires_in":3000,)"};
  for (const char* lifetime : lifetimes) {
    nimbrel::test::ResetDataManager();
    nimbrel::services::TokenAnswer issued;
    ASSERT_TRUE(
        env().server().state().RedeemDeviceToken(nimbrel::test::kDeviceId, nimbrel::test::kDeviceToken, &issued).ok());
    nimbrel::services::Fault fault;
    fault.method = "POST";
    fault.path = "/kelm/token/v1";
    fault.times = 0;
    fault.status = 200;
    fault.body = R"({"access_token":")" + issued.access_token + R"(",)" + lifetime + R"("refresh_token":")" +
                 RefreshJwt(1209600000) + R"(","email":"ann@example.test"})";
    env().server().faults().Add(fault);
    Peer::Freeze(kNow);
    StoreAccount(kNow - 1, kStoredRefresh, INT64_MAX, INT64_MAX);

    // What a send of two files asks for: the sign-in check, discovery, the
    // folders, and a header for each request.
    EXPECT_EQ(Dm()->CheckSignIn(nullptr), 1) << lifetime;
    EXPECT_EQ(Dm()->Initialize(nullptr), 1) << lifetime;
    std::string root;
    Dm()->GetRootFolderId(&root);
    EXPECT_FALSE(root.empty()) << lifetime;
    for (int request = 0; request < 6; ++request) {
      EXPECT_EQ(Dm()->CheckSignIn(nullptr), 1) << lifetime;
      std::string header;
      EXPECT_EQ(Dm()->GetAuthorizationHeader(&header), 1) << lifetime;
      EXPECT_EQ(header, "Bearer " + issued.access_token) << lifetime;
    }
    EXPECT_EQ(env().server().log().Matching("POST", "/kelm/token/v1").size(), 1u) << lifetime;

    std::string header;
    Peer::Freeze(kNow + TokenAnswer::kAccessTokenMarginMs);
    EXPECT_EQ(Dm()->GetAuthorizationHeader(&header), 1) << lifetime;
    EXPECT_EQ(env().server().log().Matching("POST", "/kelm/token/v1").size(), 1u) << lifetime;
    Peer::Freeze(kNow + TokenAnswer::kAccessTokenMarginMs + 1000);
    EXPECT_EQ(Dm()->GetAuthorizationHeader(&header), 1) << lifetime;
    EXPECT_EQ(env().server().log().Matching("POST", "/kelm/token/v1").size(), 2u) << lifetime;
  }
}

// A stored account without an e-mail takes no renewed tokens; the token
// renewed here is not mistaken for one renewed elsewhere, so the live
// token is kept and not renewed again at every check.
TEST_F(GrantsTest, CheckSignInKeepsATokenTheAccountCouldNotTake) {
  nimbrel::services::TokenAnswer issued;
  ASSERT_TRUE(
      env().server().state().RedeemDeviceToken(nimbrel::test::kDeviceId, nimbrel::test::kDeviceToken, &issued).ok());
  ASSERT_TRUE(StoredAccounts().Save(StoredAccounts::kRemotePlaceholder, "stored-access", "1",
                                    issued.refresh_token.c_str(), "9223372036854775807", "", "", "", "", 1));
  EXPECT_EQ(Dm()->CheckSignIn(nullptr), 1);
  const std::string renewed = Dm()->Snapshot().access_token;
  EXPECT_FALSE(renewed.empty());
  EXPECT_NE(renewed, "stored-access");
  for (int operation = 0; operation < 3; ++operation) {
    EXPECT_EQ(Dm()->CheckSignIn(nullptr), 1);
    EXPECT_EQ(Dm()->Snapshot().access_token, renewed);
  }
  EXPECT_EQ(env().server().log().Matching("POST", "/kelm/token/v1").size(), 1u);
  std::string stored, expiry;
  uint16_t from_store = 0;
  ASSERT_TRUE(StoredAccounts().GetAccessToken(&stored, &expiry, &from_store));
  EXPECT_EQ(stored, "stored-access");  // the account kept what it had
}

TEST_F(GrantsTest, ResetCredentialsForgetsTheUserOnly) {
  StoreAccount(INT64_MAX, kStoredRefresh, INT64_MAX, INT64_MAX);
  Dm()->SetUserLimits(1, 0, {"mp4"});
  Peer::Edit([](COrviaDataManager::Fields& f) {
    f.access_token = "a";
    f.refresh_token = "r";
    f.device_token = "d";
    f.device_id = "dev";
    f.user_id = "U1";
    f.display_name = "Ann";
    f.root_folder_id = "root";
    f.upload_folder_id = "up";
    f.api_base = "https://api.test/";
    f.access_token_expiry = f.refresh_token_expiry = f.device_token_expiry = 9;
  });
  ASSERT_EQ(Dm()->ResetCredentials(), 1);
  const COrviaDataManager::Fields f = Dm()->Snapshot();
  EXPECT_TRUE(f.access_token.empty() && f.refresh_token.empty() && f.device_token.empty());
  EXPECT_TRUE(f.user_id.empty() && f.display_name.empty() && f.upload_folder_id.empty());
  EXPECT_EQ(f.access_token_expiry + f.refresh_token_expiry + f.device_token_expiry, 0);
  EXPECT_EQ(f.device_id, "dev");
  EXPECT_EQ(f.root_folder_id, "root");
  EXPECT_EQ(f.api_base, "https://api.test/");
  EXPECT_TRUE(f.limits);
  std::string token, expiry;
  uint16_t from_store = 0;
  EXPECT_FALSE(StoredAccounts().GetAccessToken(&token, &expiry, &from_store));
}

}  // namespace
