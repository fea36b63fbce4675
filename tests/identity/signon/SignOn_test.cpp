// Single sign-on through the identity-library stand-in and the services
// stand-in (or a raw server where the exact form body matters), the checks
// for a change of desktop user, with automation off here and on in a copy
// of this program that has the automation library beside it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "identity/COrviaDataManager.h"
#include "identity/StoredAccounts.h"
#include "identity/SuccessPage.h"
#include "platform/system/system.h"
#include "platform/text/utf.h"
#include "runtime/automation/CAutomationTestHooks.h"
#include "runtime/settings/RegistrySettings.h"
#include "runtime/util/GuidUtils.h"
#include "tests/identity/common/DataManagerTestPeer.h"
#include "tests/identity/common/IdentityEnvironment.h"
#include "tests/identity/common/TokenText.h"
#include "tests/support/RegistryTestUtil.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestPki.h"

namespace {

using nimbrel::test::IdentityEnvironment;
using nimbrel::test::Kelm;
using nimbrel::test::RawTlsServer;
using Peer = COrviaDataManagerTestPeer;

constexpr char kDefaultUser[] = KELM_TEST_DEFAULT_USER_ID;

COrviaDataManager* Dm() { return COrviaDataManager::GetInstance(); }

// Starts from a marker so that an absent value need not look like an empty one, which the refused
// grant is expected to leave.
std::u16string ClientGuid() {
  std::u16string v = u"<absent>";
  ReadRegistryString(u"Kelm", u"tClientGUID", v);
  return v;
}

// True only if a token was found and it is reported as coming from the store.
bool AccountStored() {
  std::string token, expiry;
  uint16_t from_store = 0;
  return StoredAccounts().GetAccessToken(&token, &expiry, &from_store) && from_store == 1;
}

class SignOnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nimbrel::test::InstallKelm();
    IdentityEnvironment::Get();
  }
  // The data manager is a singleton, so what one test left in it would reach the next. The table
  // tests also call this themselves before each case.
  void SetUp() override {
    nimbrel::test::ResetDataManager();
    Kelm().reset();
    nimbrel::test::PointKelmAtServer();
    WriteRegistryStrings(u"Kelm", {{u"tClientGUID", u"prev"}});
    // The user id is kept twice, in the registry and in the manager. Both start as "prev", so a
    // test can tell an id that was left alone from one that was replaced or emptied.
    Peer::Edit([](COrviaDataManager::Fields& f) { f.user_id = "prev"; });
  }
  void TearDown() override {
    // Callbacks may come on a thread of the library; one still owed by this test must not arrive
    // during the next.
    Kelm().wait_for_callbacks(5000);
    win::testing::SetDebugOutputSink(nullptr);
  }
  IdentityEnvironment& env() { return IdentityEnvironment::Get(); }
  size_t Requests(const char* method, const char* path) { return env().server().log().Matching(method, path).size(); }
};

// Follows a sign-on from end to end: the desktop user's id, an access token, a continue token, the
// jump page whose Location carries a code, and the grant that turns the code into tokens. The
// result is checked in the manager, in the registry and in the stored account.
TEST_F(SignOnTest, SignsInWithTheDesktopUser) {
  std::string output;
  // Set before the sign-on, so that the search at the end covers the output of the whole run.
  win::testing::SetDebugOutputSink([&](std::string_view text) { output.append(text).append("\n"); });
  ASSERT_EQ(Dm()->SignInWithIdentityLibrary(), 1);
  const COrviaDataManager::Fields f = Dm()->Snapshot();
  EXPECT_EQ(f.user_id, kDefaultUser);
  EXPECT_EQ(ClientGuid(), nimbrel::text::Utf8ToUtf16(kDefaultUser));
  EXPECT_FALSE(f.access_token.empty());
  EXPECT_FALSE(f.refresh_token.empty());
  EXPECT_EQ(f.token_user_id, nimbrel::test::kUserId);
  EXPECT_EQ(f.first_name, "Ann");
  EXPECT_EQ(f.device_id, GetProcessGuidString());
  EXPECT_TRUE(AccountStored());  // the persistent account, with the refresh token
  std::u16string email;
  ASSERT_TRUE(ReadRegistryString(u"ShareIdentity", u"tEmail", email));
  EXPECT_EQ(email, u"ann@example.test");

  // What the library was asked.
  EXPECT_EQ(Kelm().LastArgument(KELM_TEST_FETCH_ACCESS_TOKEN, 1), "BrevantFolinar6");
  EXPECT_EQ(Kelm().LastArgument(KELM_TEST_FETCH_ACCESS_TOKEN, 3), kDefaultUser);
  EXPECT_EQ(Kelm().LastArgument(KELM_TEST_FETCH_ACCESS_TOKEN, 4), "");
  EXPECT_EQ(Kelm().LastArgument(KELM_TEST_FETCH_ACCESS_TOKEN, 5), "BrevantID,openid");
  // The continue token is asked for under another client id than the access token. It is the id
  // that the grant later presents together with the code.
  EXPECT_EQ(Kelm().LastArgument(KELM_TEST_FETCH_CONTINUE_TOKEN, 2), "BrevantFolinar9");
  EXPECT_EQ(Kelm().LastArgument(KELM_TEST_FETCH_CONTINUE_TOKEN, 3), env().server().SuccessPage());
  EXPECT_EQ(Kelm().LastArgument(KELM_TEST_FETCH_CONTINUE_TOKEN, 5), "code");
  EXPECT_EQ(Kelm().LastArgument(KELM_TEST_FETCH_CONTINUE_TOKEN, 6), "");
  const auto jumps = env().server().log().Matching("GET", "/kelm/jump/v1");
  ASSERT_EQ(jumps.size(), 1u);
  EXPECT_EQ(jumps[0].Header("Content-Type"), "application/x-www-form-urlencoded");

  // Nothing secret reached the debugger output.
  for (const std::string& secret : {env().secret(), f.access_token, f.refresh_token, std::string(nimbrel::test::kSignInCode)}) {
    EXPECT_EQ(output.find(secret), std::string::npos);
  }
  // The values themselves were searched for above. These two would also give away a printed
  // Location or jump address whose secret part had been cut or encoded differently.
  EXPECT_EQ(output.find("code="), std::string::npos);
  EXPECT_EQ(output.find("/kelm/jump"), std::string::npos);
}

TEST_F(SignOnTest, AuthorizationCodeGrantGoldenBody) {
  // The code sits between two other parameters, and the fragment has a "code" of its own. Taking
  // the last match would send "no", and taking the rest of the text would drag "next=2" along.
  const std::string location = "https://web.test/folinaroauth/success.html?state=1&code=c%2B1%26x&next=2#code=no";
  std::vector<RawTlsServer::Script> scripts = {
      nimbrel::test::Answer("HTTP/1.1 200 OK\r\nLocation: " + location + "\r\nContent-Length: 2\r\n\r\nok"),
      nimbrel::test::Answer(nimbrel::test::HttpOk(R"({"access_token":"at","expires_in":60000,"refresh_token":"rt"})"))};
  // Plays the scripts in order, the jump page first and the token answer second, and keeps the
  // requests as raw text so that the body can be compared byte for byte.
  RawTlsServer raw(scripts, nimbrel::test::TlsOptions());
  const std::string host = raw.Url("");
  // The grant goes to the identity host and the jump to the address the library hands out. Both
  // have to point at the raw server, or one of the two requests would miss it.
  Peer::Edit([&](COrviaDataManager::Fields& f) { f.identity_host = host; });
  Kelm().set_jump(raw.Url("/kelm/jump/v1").c_str(), "continue-1");
  ASSERT_EQ(Dm()->SignInWithIdentityLibrary(), 1);
  const auto requests = raw.Requests();
  // Stops here if a request is missing, since both are indexed below.
  ASSERT_EQ(requests.size(), 2u);
  // rfind from position 0 is a test for the beginning of the text; what follows the token is left
  // open.
  EXPECT_EQ(requests[0].rfind("GET /kelm/jump/v1?token=continue-1&", 0), 0u) << requests[0].substr(0, 60);
  EXPECT_EQ(requests[1].rfind("POST /kelm/token/v1 HTTP/1.1\r\n", 0), 0u);
  // The code is the "code" parameter, decoded, then form-encoded again.
  EXPECT_EQ(nimbrel::test::BodyOf(requests[1]),
            "grant_type=authorization_code&client_id=BrevantFolinar9&client_secret=" + env().secret() +
                "&code=c%2B1%26x");
}

// One way for the sign-on to fail, with the marks of how far it got. arrange runs after SetUp and
// spoils one step; the flag and the two counts show that the steps before it ran and those after
// it did not.
struct FailureCase {
  const char* name;
  std::function<void(IdentityEnvironment&)> arrange;
  bool access_fetch;     // Kelm_fetchAccessToken called
  size_t jump_requests;  // GET /kelm/jump/v1 sent
  size_t grants;         // POST /kelm/token/v1 sent
  const char* user_id;   // after the sign-on
};

// Only describes the answer; it takes effect once the caller adds it to the server's faults.
nimbrel::services::Fault Answering(const char* method, const char* path, int status,
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  nimbrel::services::Fault fault;
  fault.method = method;
  fault.path = path;
  fault.status = status;
  fault.headers = std::move(headers);
  return fault;
}

TEST_F(SignOnTest, EachStepFailing) {
  // Cases follow the order of the steps. The id survives a failure in any step before the grant; a
  // refused grant, the last case, empties it in the manager and in the registry.
  const FailureCase cases[] = {
      {"nobody signed in to the desktop", [](auto&) { Kelm().set_default_user_id(nullptr); }, false, 0, 0, "prev"},
      {"user id outside UserData",
       [](auto&) { Kelm().set_default_user_xml("<R><UserID>x</UserID><UserData/></R>"); }, false, 0, 0, "prev"},
      {"access-token fetch refused", [](auto&) { Kelm().set_return_code(KELM_TEST_FETCH_ACCESS_TOKEN, 5); }, true, 0,
       0, "prev"},
      {"access-token callback fails", [](auto&) { Kelm().set_callback_answer(KELM_TEST_ACCESS_TOKEN, 6, "{}"); },
       true, 0, 0, "prev"},
      {"no access token in the answer", [](auto&) { Kelm().set_callback_answer(KELM_TEST_ACCESS_TOKEN, 0, "{}"); },
       true, 0, 0, "prev"},
      {"continue-token fetch refused", [](auto&) { Kelm().set_return_code(KELM_TEST_FETCH_CONTINUE_TOKEN, 5); }, true,
       0, 0, "prev"},
      {"continue-token callback fails",
       [](auto&) { Kelm().set_callback_answer(KELM_TEST_CONTINUE_TOKEN, 5, R"({"jump":"https://127.0.0.1:1/"})"); },
       true, 0, 0, "prev"},
      {"no jump in the answer", [](auto&) { Kelm().set_callback_answer(KELM_TEST_CONTINUE_TOKEN, 0, "{}"); }, true,
       0, 0, "prev"},
      {"jump not https",
       [](auto&) { Kelm().set_callback_answer(KELM_TEST_CONTINUE_TOKEN, 0, R"({"jump":"http://127.0.0.1:1/j"})"); },
       true, 0, 0, "prev"},
      {"jump answers 500", [](auto& e) { e.server().faults().Add(Answering("GET", "/kelm/jump/v1", 500)); }, true, 1,
       0, "prev"},
      {"Location without a code",
       [](auto& e) {
         // The jump succeeds here and only its Location is unusable, so the sign-on must stop
         // between the jump and the grant.
         e.server().faults().Add(Answering("GET", "/kelm/jump/v1", 200, {{"Location", "https://w.test/s?state=1"}}));
       },
       true, 1, 0, "prev"},
      {"Location ending in code=",
       [](auto& e) {
         // The parameter is there but empty, which must count as no code instead of being sent on.
         e.server().faults().Add(Answering("GET", "/kelm/jump/v1", 200, {{"Location", "https://w.test/s?code="}}));
       },
       true, 1, 0, "prev"},
      {"only a parameter ending in code",
       [](auto& e) {
         // A plain search for "code=" would match twice here, inside "xcode" and in the fragment.
         // Only a query parameter with exactly that name counts.
         e.server().faults().Add(
             Answering("GET", "/kelm/jump/v1", 301, {{"Location", "https://w.test/s?xcode=abc#code=abc"}}));
       },
       true, 1, 0, "prev"},
      {"grant refused", [](auto& e) { e.server().faults().Add(Answering("POST", "/kelm/token/v1", 400)); }, true, 1, 1,
       ""},
  };
  for (const auto& c : cases) {
    // Clears the counts, the request log and the previous case's fault, which would otherwise add
    // up from case to case.
    SetUp();
    c.arrange(env());
    EXPECT_EQ(Dm()->SignInWithIdentityLibrary(), 0) << c.name;
    EXPECT_EQ(Kelm().call_count(KELM_TEST_FETCH_ACCESS_TOKEN) != 0, c.access_fetch) << c.name;
    EXPECT_EQ(Requests("GET", "/kelm/jump/v1"), c.jump_requests) << c.name;
    EXPECT_EQ(Requests("POST", "/kelm/token/v1"), c.grants) << c.name;
    EXPECT_EQ(Dm()->GetUserId(), c.user_id) << c.name;
    // The registry copy must agree with the manager: still "prev", or empty when the case expects
    // no id.
    EXPECT_EQ(ClientGuid(), nimbrel::text::Utf8ToUtf16(*c.user_id ? "prev" : "")) << c.name;
    EXPECT_TRUE(Dm()->Snapshot().access_token.empty()) << c.name;
    // A callback of this case must have come in before the next one resets the library.
    Kelm().wait_for_callbacks(5000);
  }
}

TEST(SuccessPageTest, OnlyTheOneHttpsPageCounts) {
  // The comparison is strict and nothing is normalized first. The scheme may be in capitals and a
  // port may follow the host, but the path has to match as written: "/x/../" and "%66", which is
  // "f", are refused although they would resolve to the same page. Even an empty query, a bare
  // "?", is too much.
  const struct {
    const char* url;
    bool valid;
  } cases[] = {
      {"https://web.example.test/folinaroauth/success.html", true},
      {"HTTPS://web.example.test:8443/folinaroauth/success.html", true},
      {"", false},
      {"http://web.example.test/folinaroauth/success.html", false},
      {"https:///folinaroauth/success.html", false},
      {"web.example.test/folinaroauth/success.html", false},
      {"https://web.example.test/folinaroauth/other.html", false},
      {"https://web.example.test/folinaroauth/success.html/more", false},
      {"https://web.example.test/x/../folinaroauth/success.html", false},
      {"https://web.example.test/%66olinaroauth/success.html", false},
      {"https://web.example.test/folinaroauth/success.html?next=1", false},
      {"https://web.example.test/folinaroauth/success.html?", false},
      {"https://web.example.test/folinaroauth/success.html#top", false},
      {"https://web.example.test/folinaroauth/success.html\r\nX: 1", false},
      {"https://web.example.test/folinaroauth/success.html ", false},
      {"https://we b.example.test/folinaroauth/success.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidSuccessPageUrl(c.url), c.valid) << c.url;
}

// An absent or unfit success page fails the sign-on before the library is
// asked anything, and the user id stays.
TEST_F(SignOnTest, NoSuccessPageFailsAtOnce) {
  // Kept so that the working page can be put back after the loop.
  const std::u16string configured = nimbrel::text::Utf8ToUtf16(env().server().SuccessPage());
  const std::u16string key = std::u16string(kSettingsRoot) + u"Kelm";
  // The cast gives all four entries one type; a bare nullptr beside the literals would leave the
  // list without a common type to deduce.
  for (const char* page : {static_cast<const char*>(nullptr), "", "http://127.0.0.1:1/folinaroauth/success.html",
                           "https://127.0.0.1:1/folinaroauth/success.html?x=1"}) {
    // Runs before the page is changed, so that the id is "prev" again and the library's counts
    // start at zero.
    SetUp();
    if (page == nullptr) {
      nimbrel::test::DeleteValue(win::HKEY_CURRENT_USER, key, u"tSuccessPageURL");
    } else {
      WriteRegistryStrings(u"Kelm", {{u"tSuccessPageURL", nimbrel::text::Utf8ToUtf16(page)}});
    }
    EXPECT_TRUE(CheckedSuccessPageUrl().empty()) << (page ? page : "absent");
    EXPECT_EQ(Dm()->SignInWithIdentityLibrary(), 0) << (page ? page : "absent");
    EXPECT_EQ(Kelm().call_count(KELM_TEST_FETCH_ACCESS_TOKEN), 0u);
    EXPECT_EQ(Kelm().call_count(KELM_TEST_FETCH_CONTINUE_TOKEN), 0u);
    EXPECT_EQ(Dm()->GetUserId(), "prev");
    EXPECT_EQ(ClientGuid(), u"prev");
  }
  WriteRegistryStrings(u"Kelm", {{u"tSuccessPageURL", configured}});
  EXPECT_EQ(CheckedSuccessPageUrl(), env().server().SuccessPage());
}

// The wait is bounded; a callback that comes after it gave up touches
// nothing, and the next sign-on works.
TEST_F(SignOnTest, LateCallbackAfterTheTimeOut) {
  WriteRegistryStrings(u"Kelm", {{u"tClientGUID", u"prev"}});
  // The limit is 150 ms and the callback comes after 600. The bound of 550 ms checked below lies
  // between them, so the sign-on can only have returned on its own limit and not because the
  // callback arrived.
  nimbrel::test::SetDword(win::HKEY_CURRENT_USER, std::u16string(kSettingsRoot) + u"Kelm", u"iSingleSignOnTimeout", 150);
  Kelm().set_callback_mode(KELM_TEST_ACCESS_TOKEN, KELM_TEST_CALLBACK_THREAD, 600);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Dm()->SignInWithIdentityLibrary(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(550));
  // A sign-on while the library still owes the late callback is refused.
  EXPECT_EQ(Dm()->SignInWithIdentityLibrary(), 0);
  // From here on the library owes nothing, so the sign-on further down is no longer refused.
  ASSERT_EQ(Kelm().wait_for_callbacks(5000), 0);
  EXPECT_EQ(Kelm().callback_count(KELM_TEST_ACCESS_TOKEN), 1u);
  EXPECT_EQ(Kelm().call_count(KELM_TEST_FETCH_CONTINUE_TOKEN), 0u);  // the late callback started nothing
  EXPECT_EQ(Dm()->GetUserId(), "prev");

  Kelm().set_callback_mode(KELM_TEST_ACCESS_TOKEN, KELM_TEST_CALLBACK_THREAD, 0);
  EXPECT_EQ(Dm()->SignInWithIdentityLibrary(), 1);
  // The value sits in the registry and would shorten the wait in later tests.
  nimbrel::test::DeleteValue(win::HKEY_CURRENT_USER, std::u16string(kSettingsRoot) + u"Kelm", u"iSingleSignOnTimeout");
}

// A migration drops the identity host: the renewal fails at once, the user
// id and the stored account stay, and no later check takes the unchanged
// user for a new one.
TEST_F(SignOnTest, MigrationDropDoesNotLoseTheCredentials) {
  ASSERT_EQ(Dm()->SignInWithIdentityLibrary(), 1);
  ASSERT_TRUE(AccountStored());
  // The first sign-on has already fetched once, so the later check compares with this count and
  // not with zero.
  const uint32_t fetches = Kelm().call_count(KELM_TEST_FETCH_ACCESS_TOKEN);
  const uint32_t forbidden = 403;
  Dm()->OnMigrationInfo(&forbidden, "completed;moved");
  ASSERT_TRUE(Dm()->GetIdentityHost().empty());
  // The token just obtained is still good and would simply be returned; an expiry of 1 forces the
  // renewal that has to fail.
  Peer::Edit([](COrviaDataManager::Fields& f) { f.access_token_expiry = 1; });  // due
  // Leaves only requests made from here on, so a size of zero shows that the renewal did not go
  // out at all.
  env().server().log().Clear();

  std::string token;
  EXPECT_EQ(Dm()->GetAccessToken(&token), 0);
  EXPECT_EQ(env().server().log().Size(), 0u);
  // The failed renewal must not turn into a new single sign-on.
  EXPECT_EQ(Kelm().call_count(KELM_TEST_FETCH_ACCESS_TOKEN), fetches);
  EXPECT_EQ(Dm()->GetUserId(), kDefaultUser);
  EXPECT_EQ(ClientGuid(), nimbrel::text::Utf8ToUtf16(kDefaultUser));
  // Had the renewal emptied the user id, this check would take the desktop user for a new one and
  // drop the stored account.
  Dm()->CheckUserChange();
  EXPECT_TRUE(AccountStored());
}

struct UserChangeCase {
  const char* name;
  const char* default_user;  // null: nobody signed in to the desktop
  const char* user_id;
  // Whether the check is expected to drop the stored account and empty the user id.
  bool reset;
};

TEST_F(SignOnTest, UserChangeWithAutomationOff) {
  // Asserted first because the outcomes below hold only with automation off; AutomationOnChild
  // expects the opposite for another user.
  ASSERT_EQ(CAutomationTestHooks::GetInstance()->IsAutomationEnabled(), 0);
  // A missing id counts as a change, but a missing desktop user does not, as there is then nothing
  // to compare with.
  const UserChangeCase cases[] = {
      {"same user", kDefaultUser, kDefaultUser, false},
      {"another user", "someone-else@BrevantID", kDefaultUser, true},
      {"no user id yet", kDefaultUser, "", true},
      {"nobody on the desktop", nullptr, kDefaultUser, false},
  };
  for (const auto& c : cases) {
    // The check can be called directly or be reached through the question whether the token is
    // due; both ways must have the same effect.
    for (bool through_token_check : {false, true}) {
      SetUp();
      Kelm().set_default_user_id(c.default_user);
      // The expiry is the largest signed 64-bit number, so the token cannot fall due by time. If
      // it is reported as due, the user change is the reason.
      ASSERT_TRUE(StoredAccounts().Save(StoredAccounts::kRemotePlaceholder, "stored", "9223372036854775807", "r",
                                        "9223372036854775807", "", "", "", "ann@example.test", 1));
      Peer::Edit([&](COrviaDataManager::Fields& f) { f.user_id = c.user_id; });
      if (through_token_check) {
        // A valid token is reported due when the user changed.
        EXPECT_EQ(Dm()->IsAccessTokenExpired(), c.reset ? 1 : 0) << c.name;
      } else {
        Dm()->CheckUserChange();
      }
      EXPECT_EQ(AccountStored(), !c.reset) << c.name;
      EXPECT_EQ(Dm()->GetUserId().empty(), c.reset || !*c.user_id) << c.name;
    }
  }
}

// A user-change check that saw the empty user id while another thread was
// inside single sign-on waits for it to end and compares again: the new
// sign-on stays, and no second one starts.
TEST_F(SignOnTest, UserChangeCheckDuringSignOnKeepsIt) {
  // Both copies of the id are emptied, which the check would normally take for a change of user.
  WriteRegistryStrings(u"Kelm", {{u"tClientGUID", u""}});
  Peer::Edit([](COrviaDataManager::Fields& f) { f.user_id.clear(); });
  nimbrel::services::Fault slow_jump = Answering("GET", "/kelm/jump/v1", 0);
  slow_jump.status.reset();  // the real answer, late
  // Holds the sign-on inside the jump long enough for the check to start and find the id still
  // empty.
  slow_jump.stall = std::chrono::milliseconds(1500);
  env().server().faults().Add(slow_jump);

  // Written by the sign-on thread and read only after its join, so it needs no lock.
  uint16_t signed_in = 0;
  std::thread sign_on([&] { signed_in = Dm()->SignInWithIdentityLibrary(); });
  // Once the continue token is in, the sign-on holds the renewal lock and
  // waits for the jump; the user id is still empty.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls instead of sleeping for a fixed time; the deadline keeps a sign-on that never gets this
  // far from hanging the test.
  while (Kelm().callback_count(KELM_TEST_CONTINUE_TOKEN) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(Kelm().callback_count(KELM_TEST_CONTINUE_TOKEN), 1u);
  std::thread check([] { Dm()->CheckUserChange(); });
  sign_on.join();
  check.join();

  ASSERT_EQ(signed_in, 1);
  EXPECT_EQ(Dm()->GetUserId(), kDefaultUser);
  EXPECT_FALSE(Dm()->Snapshot().access_token.empty());
  EXPECT_TRUE(AccountStored());
  std::string token;
  EXPECT_EQ(Dm()->GetAccessToken(&token), 1);
  // One fetch and one grant in all: neither the check nor the GetAccessToken call above started
  // another sign-on.
  EXPECT_EQ(Kelm().call_count(KELM_TEST_FETCH_ACCESS_TOKEN), 1u);
  EXPECT_EQ(Requests("POST", "/kelm/token/v1"), 1u);
}

// Runs only inside the copy started by UserChangeWithAutomationOn.
TEST_F(SignOnTest, AutomationOnChild) {
  // In an ordinary run the automation library is absent, so the test skips itself instead of
  // failing.
  if (!nimbrel::test::InAutomationCopy()) GTEST_SKIP() << "runs in the copy with the automation library";
  ASSERT_EQ(CAutomationTestHooks::GetInstance()->IsAutomationEnabled(), 1);
  // The same state as the "another user" case, which loses its account when automation is off.
  // Here the account must stay, both after the direct check and after the token question.
  Kelm().set_default_user_id("someone-else@BrevantID");
  ASSERT_TRUE(StoredAccounts().Save(StoredAccounts::kRemotePlaceholder, "stored", "9223372036854775807", "r",
                                    "9223372036854775807", "", "", "", "ann@example.test", 1));
  Peer::Edit([](COrviaDataManager::Fields& f) { f.user_id = kDefaultUser; });
  Dm()->CheckUserChange();
  EXPECT_TRUE(AccountStored());
  EXPECT_EQ(Dm()->IsAccessTokenExpired(), 0);
  EXPECT_TRUE(AccountStored());
  // The account is kept without even asking the library who is signed in to the desktop.
  EXPECT_EQ(Kelm().call_count(KELM_TEST_FETCH_DEFAULT_USER), 0u);
}

TEST_F(SignOnTest, UserChangeWithAutomationOn) {
  // Without this the copy could start a copy of its own.
  if (nimbrel::test::InAutomationCopy()) GTEST_SKIP();
  // The child is picked by its full name, so renaming that test or its fixture means changing this
  // text too.
  EXPECT_TRUE(nimbrel::test::RunCopyWithAutomation("SignOnTest.AutomationOnChild"));
}

}  // namespace
