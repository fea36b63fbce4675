// Token-endpoint forms, token answers, refresh-token expiry, the stored
// account after a grant and the formatting wrappers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "identity/COrviaDataManager.h"
#include "identity/FormatString.h"
#include "identity/ShareIdentity.h"
#include "identity/StoredAccounts.h"
#include "identity/TokenAnswer.h"
#include "identity/TokenEndpoint.h"
#include "runtime/settings/RegistrySettings.h"
#include "tests/identity/common/DataManagerTestPeer.h"
#include "tests/identity/common/TokenText.h"
#include "tests/support/RegistryTestUtil.h"

namespace {

using nimbrel::test::Base64;
using nimbrel::test::Jwt;

constexpr int64_t kNow = 1700000000000;

TEST(TokenEndpoint, GoldenFormBodies) {
  EXPECT_EQ(RefreshTokenForm("BrevantFolinar9", "0f8fad5b-d9cb-469f-a165-70867728950e", "hdr.payload.sig-_x"),
            "grant_type=refresh_token&client_id=BrevantFolinar9"
            "&client_secret=0f8fad5b-d9cb-469f-a165-70867728950e&refresh_token=hdr.payload.sig-_x"
            "&scope=BrevantID%2C%20openid%2C%20veltrix%2C%20sign_user_login%2C%20agreement_read%2C%20"
            "agreement_write%2C%20agreement_sign%2C%20sign_user_read%2C%20ZDAPI%2C%20ulm.manage%2C%20"
            "additional_info.projectedProductContext%2C%20pek.core.services");
  EXPECT_EQ(DeviceForm("6f9619ff-8b86-d011-b42d-00c04fc964ff", "BrevantFolinar9", "s3cr3t", "DEADbeef0123"),
            "grant_type=device&device_id=6f9619ff-8b86-d011-b42d-00c04fc964ff&client_id=BrevantFolinar9"
            "&client_secret=s3cr3t&device_token=DEADbeef0123");
  EXPECT_EQ(AuthorizationCodeForm("BrevantFolinar9", "s3cr3t", "code.1~x"),
            "grant_type=authorization_code&client_id=BrevantFolinar9&client_secret=s3cr3t&code=code.1~x");
  // Outside text can never add a field: "&", "=", "+" and "%" are escaped.
  EXPECT_EQ(AuthorizationCodeForm("id", "s", "a&grant_type=x+y%41 \xC3\xA9"),
            "grant_type=authorization_code&client_id=id&client_secret=s"
            "&code=a%26grant_type%3Dx%2By%2541%20%C3%A9");
}

TEST(TokenEndpoint, UrlMustBeAbsoluteHttps) {
  EXPECT_EQ(TokenEndpointUrl("https://127.0.0.1:8443"), "https://127.0.0.1:8443/kelm/token/v1");
  EXPECT_EQ(TokenEndpointUrl("HTTPS://id.test"), "HTTPS://id.test/kelm/token/v1");
  for (const char* host : {"", "http://id.test", "https://", "id.test", "https://id test", "https://id.test\r\nX: y",
                           "ftp://id.test", "https:///path"}) {
    EXPECT_EQ(TokenEndpointUrl(host), "") << host;
  }
}

struct ExpiryCase {
  const char* name;
  std::string token;
  int64_t expected;
};

TEST(TokenAnswer, PayloadExpiryTable) {
  // "??>" encodes differently in the two alphabets, so both are exercised.
  const std::string mixed = R"({"x":"??>>","expires_in":"60000"})";
  ASSERT_NE(Base64(mixed, true, false), Base64(mixed, false, false));
  const ExpiryCase cases[] = {
      {"base64url, no padding", Jwt(R"({"expires_in":"60000"})"), kNow + 60000},
      {"base64url, padded", Jwt(R"({"expires_in":"60000"} )", true, true), kNow + 60000},
      {"url alphabet bytes", Jwt(mixed, true, false), kNow + 60000},
      {"standard alphabet, padded", Jwt(mixed, false, true), kNow + 60000},
      {"a JSON number", Jwt(R"({"expires_in":60000})"), 0},
      {"zero", Jwt(R"({"expires_in":"0"})"), 0},
      {"negative", Jwt(R"({"expires_in":"-5"})"), 0},
      {"trailing text", Jwt(R"({"expires_in":"12a"})"), 0},
      {"leading blank", Jwt(R"({"expires_in":" 12"})"), 0},
      {"plus sign", Jwt(R"({"expires_in":"+12"})"), 0},
      {"empty", Jwt(R"({"expires_in":""})"), 0},
      {"over 64 bits", Jwt(R"({"expires_in":"9223372036854775808"})"), 0},
      {"saturates", Jwt(R"({"expires_in":"9223372036854775807"})"), INT64_MAX},
      {"key absent", Jwt(R"({"exp":"60000"})"), 0},
      {"payload not JSON", Jwt("expires_in=60000"), 0},
      {"payload an array", Jwt(R"(["60000"])"), 0},
      {"one dot", "abc." + Base64(R"({"expires_in":"1"})", true, false), 0},
      {"no dot", "opaque-refresh-token", 0},
      {"bad character", "h.eyJ@ZXhwaXJlc19pbiI6IjEifQ.s", 0},
      {"misplaced padding", "h.eyJl=eHBpcmVzX2luIjoiMSJ9.s", 0},
      {"impossible length", "h.eyJleHBpcmVzX2luIjoiMSJ9a.s", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenAnswer::PayloadExpiry(c.token, kNow), c.expected) << c.name;

  COrviaDataManagerTestPeer::Freeze(kNow);
  EXPECT_EQ(COrviaDataManager::GetInstance()->GetTokenPayloadExpiry(nullptr), 0);
  EXPECT_EQ(COrviaDataManager::GetInstance()->GetTokenPayloadExpiry(cases[0].token.c_str()), kNow + 60000);
  COrviaDataManagerTestPeer::Unfreeze();
}

// Expected outcome; "-" means the field is left unset (the held value stays).
struct AnswerCase {
  const char* name;
  TokenAnswer::Grant grant;
  std::string body;
  bool ok;
  const char* access;
  int64_t access_expiry;
  const char* refresh;
  int64_t refresh_expiry;
  const char* display;
  const char* first;
  const char* email;
  const char* user_id;
};

std::string Opt(const std::optional<std::string>& v) { return v ? *v : "-"; }

TEST(TokenAnswer, ColumnPerGrant) {
  using G = TokenAnswer;
  const std::string rt = Jwt(R"({"expires_in":"1209600000"})");
  const int64_t rt_expiry = kNow + 1209600000;
  const std::string full = R"({"access_token":"at","expires_in":3600000,"refresh_token":")" + rt +
                           R"(","displayName":"Ann Example","name":"Ann E","first_name":"Ann",)"
                           R"("email":"ann@example.test","userId":"U1"})";
  const std::string no_refresh = R"({"access_token":"at","expires_in":1000,"name":"Ann E"})";
  // A lifetime that leaves less than one renewal margin counts as the
  // shortest one.
  const int64_t shortest = kNow + TokenAnswer::kShortestAccessLifetimeMs;
  static_assert(TokenAnswer::kShortestAccessLifetimeMs == 2 * TokenAnswer::kAccessTokenMarginMs);
  const AnswerCase cases[] = {
      {"refresh, full", G::kRefreshGrant, full, true, "at", kNow + 3600000, rt.c_str(), rt_expiry, "Ann Example",
       "-", "ann@example.test", "-"},
      {"device, full", G::kDeviceGrant, full, true, "at", kNow + 3600000, rt.c_str(), rt_expiry, "Ann Example",
       "Ann", "ann@example.test", "U1"},
      {"code, full", G::kAuthorizationCodeGrant, full, true, "at", kNow + 3600000, rt.c_str(), rt_expiry,
       "Ann Example", "Ann", "ann@example.test", "U1"},
      // No refresh token: kept by the refresh and code grants (expiry 0),
      // emptied by the device grant, which then fails.
      {"refresh, no refresh token", G::kRefreshGrant, no_refresh, true, "at", shortest, "-", 0, "", "-", "", "-"},
      {"code, no refresh token", G::kAuthorizationCodeGrant, no_refresh, true, "at", shortest, "-", 0, "Ann E", "-",
       "-", ""},
      {"device, no refresh token", G::kDeviceGrant, no_refresh, false, "at", shortest, "", 0, "Ann E", "-", "-", ""},
      {"no expires_in", G::kRefreshGrant, R"({"access_token":"at"})", true, "at", shortest, "-", 0, "", "-", "", "-"},
      {"expires_in a string", G::kDeviceGrant, R"({"access_token":"at","expires_in":"5","refresh_token":"r"})",
       true, "at", shortest, "r", 0, "-", "-", "-", ""},
      {"expires_in 0", G::kRefreshGrant, R"({"access_token":"at","expires_in":0})", true, "at", shortest, "-", 0, "",
       "-", "", "-"},
      {"negative lifetime", G::kRefreshGrant, R"({"access_token":"at","expires_in":-7})", true, "at", shortest, "-",
       0, "", "-", "", "-"},
      {"just short of the shortest", G::kRefreshGrant, R"({"access_token":"at","expires_in":19999})", true, "at",
       shortest, "-", 0, "", "-", "", "-"},
      {"just past the shortest", G::kRefreshGrant, R"({"access_token":"at","expires_in":20001})", true, "at",
       kNow + 20001, "-", 0, "", "-", "", "-"},
      {"no access token", G::kAuthorizationCodeGrant, R"({"expires_in":5,"refresh_token":"r"})", false, "",
       shortest, "r", 0, "-", "-", "-", ""},
      {"lifetime saturates", G::kRefreshGrant, R"({"access_token":"at","expires_in":9223372036854775807})", true,
       "at", INT64_MAX, "-", 0, "", "-", "", "-"},
      {"malformed", G::kRefreshGrant, R"({"access_token":"at","expires_in":5,)", false, "", 0, "-", 0, "-", "-",
       "-", "-"},
      {"not JSON", G::kRefreshGrant, "<html>", false, "", shortest, "-", 0, "", "-", "", "-"},
      {"empty body", G::kDeviceGrant, "", false, "", shortest, "", 0, "-", "-", "-", ""},
      {"wrong types", G::kDeviceGrant,
       R"({"access_token":1,"expires_in":5,"refresh_token":"r","displayName":2,"email":[],"userId":{}})", false, "",
       shortest, "r", 0, "-", "-", "-", ""},
  };
  for (const auto& c : cases) {
    TokenAnswer a;
    EXPECT_EQ(a.Read(c.grant, c.body, kNow, "held"), c.ok) << c.name;
    EXPECT_EQ(a.access_token, c.access) << c.name;
    EXPECT_EQ(a.access_token_expiry, c.access_expiry) << c.name;
    EXPECT_EQ(Opt(a.refresh_token), c.refresh) << c.name;
    EXPECT_EQ(a.refresh_token_expiry, c.refresh_expiry) << c.name;
    EXPECT_EQ(Opt(a.display_name), c.display) << c.name;
    EXPECT_EQ(Opt(a.first_name), c.first) << c.name;
    EXPECT_EQ(Opt(a.token_email), c.email) << c.name;
    EXPECT_EQ(Opt(a.token_user_id), c.user_id) << c.name;
  }
  // Nothing held and nothing answered: no refresh token, so no success.
  TokenAnswer a;
  EXPECT_FALSE(a.Read(G::kRefreshGrant, no_refresh, kNow, ""));
}

class StoredAccountAfterGrant : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nimbrel::test::ClearProductKeys();
    WriteRegistryStrings(u"ServiceDefaults", {{u"tAccountHost", u"auth.example.test"}});
  }
  void SetUp() override {
    StoredAccounts().Remove();
    COrviaDataManagerTestPeer::Edit([](COrviaDataManager::Fields& f) {
      f.access_token = "at-1";
      f.access_token_expiry = 1700000003600000;
      f.refresh_token = "rt-1";
      f.refresh_token_expiry = 0;
      f.device_token = "dt-1";
      f.device_token_expiry = -1;
      f.device_id = "dev-1";
      f.token_email = "ann@example.test";
    });
  }
  static std::string Field(const StoredAccount& a, size_t i) { return KQString(a.at(i)).getUtf8(); }
};

TEST_F(StoredAccountAfterGrant, PersistOneWritesTheRemoteAccount) {
  const uint16_t persist = 1;
  ASSERT_EQ(COrviaDataManager::GetInstance()->updateTolomaCredentials(&persist), 1);
  StoredAccount a;
  uint16_t from_store = 0;
  ASSERT_TRUE(StoredAccounts().Load(&a, &from_store));
  EXPECT_EQ(from_store, 1);
  EXPECT_EQ(Field(a, StoredAccount::kKind), StoredAccounts::kKindRemote);
  EXPECT_EQ(Field(a, StoredAccount::kEmail), "ann@example.test");
  EXPECT_EQ(Field(a, StoredAccount::kAccessToken), "at-1");
  EXPECT_EQ(Field(a, StoredAccount::kAccessExpiry), "1700000003600000");
  EXPECT_EQ(Field(a, StoredAccount::kRefreshToken), "rt-1");
  EXPECT_EQ(Field(a, StoredAccount::kRefreshExpiry), "0");
  EXPECT_EQ(Field(a, StoredAccount::kDeviceToken), "dt-1");
  EXPECT_EQ(Field(a, StoredAccount::kDeviceExpiry), "-1");
  EXPECT_EQ(Field(a, StoredAccount::kDeviceId), "dev-1");
}

TEST_F(StoredAccountAfterGrant, PersistZeroKeepsASingleSignOnAccountInTheProcess) {
  const uint16_t persist = 0;
  for (const uint16_t* p : {&persist, static_cast<const uint16_t*>(nullptr)}) {
    ASSERT_EQ(COrviaDataManager::GetInstance()->updateTolomaCredentials(p), 1);
    StoredAccount a;
    uint16_t from_store = 9;
    ASSERT_TRUE(StoredAccounts().Load(&a, &from_store));
    EXPECT_EQ(from_store, 0);
    EXPECT_EQ(Field(a, StoredAccount::kKind), StoredAccounts::kKindSingleSignOn);
    EXPECT_EQ(Field(a, StoredAccount::kAccessToken), "at-1");
    EXPECT_EQ(Field(a, StoredAccount::kAccessExpiry), "1700000003600000");
    EXPECT_EQ(Field(a, StoredAccount::kRefreshToken), "");
    EXPECT_EQ(Field(a, StoredAccount::kDeviceToken), "");
    EXPECT_EQ(Field(a, StoredAccount::kDeviceId), "");
  }
}

TEST(ShareIdentity, WritesTheThreeNames) {
  ASSERT_NE(WriteShareIdentity(u"ann@example.test", u"Ann \u00C9xample", u"Ann"), 0);
  std::u16string v;
  ASSERT_TRUE(ReadRegistryString(u"ShareIdentity", u"tEmail", v));
  EXPECT_EQ(v, u"ann@example.test");
  ASSERT_TRUE(ReadRegistryString(u"ShareIdentity", u"tFullName", v));
  EXPECT_EQ(v, u"Ann \u00C9xample");
  ASSERT_NE(WriteShareIdentity(u"", u"", u""), 0);
  ASSERT_TRUE(ReadRegistryString(u"ShareIdentity", u"tFirstName", v));
  EXPECT_EQ(v, u"");
}

int32_t Format(char* buffer, uint64_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t n = FormatStringV(buffer, size, format, args);
  va_end(args);
  return n;
}

TEST(FormatString, BoundedAndNeverCut) {
  char big[1024];
  EXPECT_EQ(FormatString1024(big, "%lld", static_cast<long long>(INT64_MIN)), 20);
  EXPECT_STREQ(big, "-9223372036854775808");
  const std::string fits(1023, 'x'), too_long(1024, 'x');
  EXPECT_EQ(FormatString1024(big, "%s", fits.c_str()), 1023);
  EXPECT_EQ(FormatString1024(big, "%s", too_long.c_str()), -1);
  EXPECT_STREQ(big, "");
  char small[5] = "full";
  EXPECT_EQ(Format(small, sizeof(small), "%d", 10000), -1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(Format(small, sizeof(small), "%d", 9999), 4);
  EXPECT_EQ(Format(small, 0, "%d", 1), -1);
  EXPECT_EQ(Format(nullptr, 5, "%d", 1), -1);
}

}  // namespace
