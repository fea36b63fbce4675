// Base-URI discovery against the services stand-in (and a raw server for
// the exact request head), the migration signal through the request
// manager, and the test commands registered after a discovery.
#include <gtest/gtest.h>

#include <string>

#include "identity/COrviaDataManager.h"
#include "runtime/automation/CAutomationTestHooks.h"
#include "tests/identity/common/DataManagerTestPeer.h"
#include "tests/identity/common/IdentityEnvironment.h"
#include "tests/identity/common/TokenText.h"
#include "tests/support/TestPki.h"

namespace {

using nimbrel::test::IdentityEnvironment;
using nimbrel::test::RawTlsServer;
using Peer = COrviaDataManagerTestPeer;

COrviaDataManager* Dm() { return COrviaDataManager::GetInstance(); }

// The data manager is one instance per process, so it is reset both before and after each test:
// neither an earlier suite's state nor this one's leaks across.
class DiscoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IdentityEnvironment::Get(); }
  void SetUp() override { nimbrel::test::ResetDataManager(); }
  void TearDown() override { nimbrel::test::ResetDataManager(); }
  IdentityEnvironment& env() { return IdentityEnvironment::Get(); }
  // Tests compare this with exact totals after a reset, so they depend on the log being empty at
  // that point.
  size_t Discoveries() { return env().server().log().Matching("GET", "/api/base_uris").size(); }
  // Discovery answers `body` (status 200) once.
  void Answer(int status, const std::string& body) {
    nimbrel::services::Fault fault;
    fault.method = "GET";
    fault.path = "/api/base_uris";
    fault.status = status;
    fault.body = body;
    env().server().faults().Add(fault);
  }
  // A signed-in token from the service, as a device grant gives it.
  void SignIn() {
    ASSERT_TRUE(nimbrel::test::SignInByDeviceGrant());
  }
};

TEST_F(DiscoveryTest, CompleteAnswerThenNothingMore) {
  uint32_t status = 0;
  // The first call sends the request, stores the bases and reports the HTTP status through the
  // pointer.
  ASSERT_EQ(Dm()->Initialize(&status), 1);
  EXPECT_EQ(status, 200u);
  const std::string base = env().server().BaseUrl();
  COrviaDataManager::Fields f = Dm()->Snapshot();
  EXPECT_EQ(f.discovered, 1);
  // The bases end in a slash and paths are appended as they are: "/api/v1/" and "root" give
  // "/api/v1/root". The identity host is the exception and loses one slash.
  EXPECT_EQ(f.upload_base, base + "/upload/v1/");
  EXPECT_EQ(f.download_base, base + "/download/v1/");
  EXPECT_EQ(f.rendition_base, base + "/rendition/v1/");
  EXPECT_EQ(f.identity_host, base);  // "{base}/" less its "/"
  EXPECT_EQ(f.api_base, base + "/api/v1/");
  EXPECT_EQ(f.send_api_base, base + "/send/v1/");
  EXPECT_EQ(f.users_base, base + "/users/v1/");

  // A value no answer would give, to show that a second call leaves the caller's status alone.
  status = 7;
  EXPECT_EQ(Dm()->Initialize(&status), 1);
  EXPECT_EQ(status, 7u);  // nothing sent, nothing written
  EXPECT_EQ(Discoveries(), 1u);
  EXPECT_EQ(Dm()->Initialize(nullptr), 1);
}

// Builds a discovery answer. The users argument is raw JSON, so a string needs its own quotes: "5"
// yields the number 5, and an empty argument leaves the member out. The other arguments are placed
// between quotes unescaped.
std::string Bases(const std::string& kelm, const std::string& upload = "https://u.test/up/",
                  const std::string& users = R"("https://u.test/users/")") {
  return R"({"upload":")" + upload + R"(","download":"https://u.test/dl/","rendition":"https://u.test/r/","kelm":")" +
         kelm + R"(","api":"https://u.test/api/","send_api":"https://u.test/send/")" +
         (users.empty() ? std::string() : R"(,"users":)" + users) + "}";
}

struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  // Expected both as Initialize's return value and as the discovered flag afterwards.
  uint16_t answer;
  const char* identity_host;  // after it; null: the configured one stays
};

TEST_F(DiscoveryTest, AnswerTable) {
  const AnswerCase cases[] = {
      {"kelm with one slash", 200, Bases("https://h/"), 1, "https://h"},
      {"kelm with two slashes", 200, Bases("https://h//"), 1, "https://h/"},
      {"users missing", 200, Bases("https://h/", "https://u.test/up/", ""), 0, nullptr},
      {"users not a string", 200, Bases("https://h/", "https://u.test/up/", "5"), 0, nullptr},
      {"a base not https", 200, Bases("https://h/", "http://u.test/up/"), 0, nullptr},
      {"kelm not https", 200, Bases("http://h/"), 0, nullptr},
      {"a relative base", 200, Bases("https://h/", "/upload/v1/"), 0, nullptr},
      {"not JSON", 200, "<html/>", 0, nullptr},
      {"gone", 410, "", 0, nullptr},
      {"server error", 500, Bases("https://h/"), 0, nullptr},
  };
  const std::string configured = env().server().IdentityHost();
  for (const auto& c : cases) {
    // Needed for each case: once a discovery has succeeded, Initialize returns 1 without sending,
    // and the scripted answer would be left for a later request.
    nimbrel::test::ResetDataManager();
    Answer(c.status, c.body);
    uint32_t status = 0;
    EXPECT_EQ(Dm()->Initialize(&status), c.answer) << c.name;
    // The HTTP status is reported for refused answers too, so a caller can tell a 410 from a 200
    // with a bad body.
    EXPECT_EQ(status, static_cast<uint32_t>(c.status)) << c.name;
    const COrviaDataManager::Fields f = Dm()->Snapshot();
    EXPECT_EQ(f.discovered, c.answer) << c.name;
    EXPECT_EQ(f.identity_host, c.identity_host ? c.identity_host : configured) << c.name;
    EXPECT_EQ(f.upload_base.empty(), c.answer == 0) << c.name;  // all or nothing
    EXPECT_EQ(f.users_base.empty(), c.answer == 0) << c.name;
  }
}

TEST_F(DiscoveryTest, UnreachableOrUnsafeStorageBase) {
  // A port nothing listens on: the transport's failure comes back.
  std::string closed_base;
  {
    // Opened to obtain a port and closed at the end of the block, so the address is well formed
    // but nobody answers there.
    RawTlsServer closed({}, nimbrel::test::TlsOptions());
    closed_base = closed.Url("/api");
  }
  struct Case {
    std::string base;
    bool sent;
  } cases[] = {{closed_base, true}, {"http://127.0.0.1:1/api", false}, {"", false}, {"127.0.0.1/api", false}};
  for (const auto& c : cases) {
    // No reset is needed between these cases: each attempt fails, so discovered stays 0 and the
    // next call tries again.
    Peer::Edit([&](COrviaDataManager::Fields& f) { f.storage_api_base = c.base; });
    uint32_t status = 77;
    EXPECT_EQ(Dm()->Initialize(&status), 0) << c.base;
    if (c.sent) {
      // Transport failures are reported as 1000 to 1007, above the range of HTTP statuses, so one
      // variable can carry both kinds.
      EXPECT_GE(status, 1000u) << c.base;
      EXPECT_LE(status, 1007u) << c.base;
    } else {
      EXPECT_EQ(status, 77u) << c.base;  // refused before a byte was sent
    }
    EXPECT_EQ(Dm()->Snapshot().discovered, 0);
  }
}

TEST_F(DiscoveryTest, RequestHeadWithAndWithoutAToken) {
  for (const bool token : {false, true}) {
    RawTlsServer raw({nimbrel::test::Answer(nimbrel::test::HttpOk(Bases("https://h/")))}, nimbrel::test::TlsOptions());
    const std::string base = raw.Url("/api");
    nimbrel::test::ResetDataManager();
    // Has to follow the reset, which would undo these edits.
    Peer::Edit([&](COrviaDataManager::Fields& f) {
      f.storage_api_base = base;
      f.identity_host.clear();  // no renewal either way
      if (token) {
        f.access_token = "tok-1";
        // The farthest possible expiry, so that the token counts as current and is sent.
        f.access_token_expiry = INT64_MAX;
      }
    });
    Dm()->SetApiClientId("Host_9");
    ASSERT_EQ(Dm()->Initialize(nullptr), 1);
    ASSERT_EQ(raw.Requests().size(), 1u);
    const std::string host = raw.Url("").substr(8);
    // Compares the complete head, so header order counts. Without a token the Authorization line
    // is missing altogether rather than sent empty.
    EXPECT_EQ(raw.Requests()[0], "GET /api/base_uris HTTP/1.1\r\nHost: " + host +
                                     "\r\nAccept: application/vnd.brevant.veltrix+json;version=1\r\n" +
                                     (token ? "Authorization: Bearer tok-1\r\n" : "") +
                                     "User-Agent: Host_9\r\nx-api-client-id: Host_9\r\n\r\n");
  }
}

struct MigrationCase {
  const char* name;
  int status;  // 0: the route's own 200
  const char* header;
  bool drops;
};

// The same rule as in the data manager's own table, but here the signal arrives as a response
// header on an ordinary request and must find its way to the data manager.
TEST_F(DiscoveryTest, MigrationSignalThroughTheRequestManager) {
  const MigrationCase cases[] = {
      {"completed", 403, "completed;moved to eu", true},
      {"upper case", 403, "COMPLETED;", true},
      {"not forbidden", 0, "completed;moved", false},
      {"no semicolon", 403, "completed", false},
      {"blank before the semicolon", 403, "completed ;", false},
      {"other state", 403, "started;", false},
  };
  for (const auto& c : cases) {
    nimbrel::test::ResetDataManager();
    SignIn();
    ASSERT_EQ(Dm()->Initialize(nullptr), 1);
    nimbrel::services::Fault fault;
    fault.method = "GET";
    fault.path = "/api/v1/root";
    // Left unset, the fault only adds the header and the route answers as usual, which gives the
    // case of a signal on a successful answer.
    if (c.status != 0) fault.status = c.status;
    fault.headers = {{"x-zrl-migration-info", c.header}};
    env().server().faults().Add(fault);
    Dm()->FetchRootFolderId();
    const COrviaDataManager::Fields f = Dm()->Snapshot();
    EXPECT_EQ(f.discovered == 0, c.drops) << c.name;
    EXPECT_EQ(f.identity_host.empty(), c.drops) << c.name;
    // Checked only after a drop: in the other cases the id depends on whether the request itself
    // succeeded.
    if (c.drops) {
      EXPECT_TRUE(f.root_folder_id.empty()) << c.name;
    }
    EXPECT_FALSE(f.access_token.empty()) << c.name;  // tokens stay
    // After a drop, the next call discovers again.
    ASSERT_EQ(Dm()->Initialize(nullptr), 1) << c.name;
    // One discovery from the start of the case, plus a second one only if the signal dropped the
    // first.
    EXPECT_EQ(Discoveries(), c.drops ? 2u : 1u) << c.name;
    EXPECT_EQ(Dm()->GetIdentityHost(), env().server().IdentityHost()) << c.name;
  }
}

// Inside the copy with the automation library: discovery registers the two
// commands, which answer through the library's callback.
TEST_F(DiscoveryTest, TestCommandsChild) {
  // Skipped in an ordinary run. TestCommandsWithAutomationOn starts the copy and selects this test
  // by name.
  if (!nimbrel::test::InAutomationCopy()) GTEST_SKIP() << "runs in the copy with the automation library";
  CAutomationTestHooks* hooks = CAutomationTestHooks::GetInstance();
  ASSERT_EQ(hooks->IsAutomationEnabled(), 1);
  CAutomationTestHooks::Results results;
  const std::string user_name = "GetUserName", root_folder = "GetRootFolder";
  // Code 3 means that no such command is registered; after the discovery the same call gives 5.
  EXPECT_EQ(CAutomationTestHooks::ExecuteTestCommand(&user_name, 0, &results, hooks), 3u);  // not yet registered
  SignIn();
  ASSERT_EQ(Dm()->Initialize(nullptr), 1);
  results.clear();
  EXPECT_EQ(CAutomationTestHooks::ExecuteTestCommand(&user_name, 0, &results, hooks), 5u);
  // Tag names the entry that holds the answer: here "Username", whose entry is the display name.
  EXPECT_EQ(results["Tag"], "Username");
  EXPECT_EQ(results["Username"], nimbrel::test::kDisplayName);
  results.clear();
  EXPECT_EQ(CAutomationTestHooks::ExecuteTestCommand(&root_folder, 0, &results, hooks), 5u);
  EXPECT_EQ(results["Tag"], "Rootfolder");
  // The snapshot is taken after the command ran, so it includes a root folder id looked up while
  // answering.
  EXPECT_EQ(results["Rootfolder"], Dm()->Snapshot().root_folder_id);
  EXPECT_FALSE(results["Rootfolder"].empty());
  // A rediscovery registers nothing new: the names are taken.
  const uint32_t forbidden = 403;
  // Drops the discovery, so that the Initialize below runs a real one instead of returning at
  // once.
  Dm()->OnMigrationInfo(&forbidden, "completed;");
  ASSERT_EQ(Dm()->Initialize(nullptr), 1);
  EXPECT_EQ(hooks->RegisterTestCommand("GetUserName", nullptr, nullptr), 0);
}

TEST_F(DiscoveryTest, TestCommandsWithAutomationOn) {
  // Keeps the copy from starting a further copy of itself.
  if (nimbrel::test::InAutomationCopy()) GTEST_SKIP();
  // The text must match the suite and test name above; renaming that test means changing it here.
  EXPECT_TRUE(nimbrel::test::RunCopyWithAutomation("DiscoveryTest.TestCommandsChild"));
}

// Calls the handler directly, without the automation library, so it runs in an ordinary process.
TEST_F(DiscoveryTest, TestCommandHandlerAnswers) {
  std::map<std::string, std::string> results;
  const std::string user_name = "GetUserName", root_folder = "GetRootFolder", other = "Other";
  EXPECT_EQ(COrviaDataManager::HandleTestCommand(&user_name, 0, &results, nullptr), 1);
  EXPECT_TRUE(results.empty());
  // Signed out: the tag only.
  EXPECT_EQ(COrviaDataManager::HandleTestCommand(&user_name, 0, &results, Dm()), 1);
  EXPECT_EQ(results["Tag"], "Username");
  // count is used because the index operator would insert the missing key.
  EXPECT_EQ(results.count("Username"), 0u);
  EXPECT_EQ(COrviaDataManager::HandleTestCommand(&root_folder, 0, &results, Dm()), 1);
  EXPECT_EQ(results["Tag"], "Rootfolder");
  // An unknown command also returns 1, so the return value does not tell whether anything was
  // answered.
  EXPECT_EQ(COrviaDataManager::HandleTestCommand(&other, 0, &results, Dm()), 1);
}

}  // namespace
