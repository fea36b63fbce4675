// Shared workspaces end to end: the client launches the synchronizer
// stand-in, which creates the collection in the services stand-in's
// workspace service, shares it, adds the mail's files and answers with the
// link. The stand-in's script steers each step to its finish code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text/utf.h"
#include "standins/services/Exchange.h"  // the server library, with TLS
#include "standins/services/ServicesServer.h"
#include "standins/services/Sha256.h"
#include "standins/services/Tokens.h"
#include "synchronizer/client/CSynchronizerClient.h"
#include "synchronizer/names/ChannelNames.h"
#include "tests/support/RegistryTestUtil.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestPki.h"
#include "tests/synchronizer/support/StandinSynchronizer.h"
#include "tests/synchronizer/support/WorkspaceHost.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using nimbrel::test::Eventually;
using nimbrel::test::WorkspaceHostLog;
using Call = WorkspaceHostLog::Call;
constexpr char kUser[] = "U1";

// The services stand-in with a workspace key for the user, the user's
// storage API base in the registry, and the key in a file of its own.
class WorkspaceStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = nimbrel::test::MakeTempDir("workspace");
    // The same fresh key goes to the server's user and into the key file, so the two sides agree
    // without a fixed secret in the source.
    const std::string key = nimbrel::services::RandomToken(24);
    nimbrel::services::ServicesOptions options;
    options.state_dir = dir_ / "services";
    options.cert_file = nimbrel::test::TestPki().server_cert;  // and the stand-in trusts its CA
    options.key_file = nimbrel::test::TestPki().server_key;
    nimbrel::services::UserConfig user;
    user.id = kUser;
    user.workspace_key = key;
    options.config.users = {user};
    // The options are moved away here, so the code below reads the key from the local variable and
    // the address from the server.
    server_ = std::make_unique<nimbrel::services::ServicesServer>(std::move(options));
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    nimbrel::test::SetText(win::HKEY_CURRENT_USER, u"Software\\Brevant\\Brevant Folinar\\ZD\\Pellwick",
                           u"tMasterURL", nimbrel::text::Utf8ToUtf16(server_->StorageApiBase()));
    const fs::path key_file = dir_ / "workspace.key";
    // The temporary stream closes at the end of the statement, so the key is on disk before the
    // mode is narrowed to its owner. The trailing newline is not part of the key that the server
    // holds.
    std::ofstream(key_file) << key << "\n";
    ::chmod(key_file.c_str(), 0600);
    setenv("NIMBREL_SYNC_WORKSPACE_KEY_FILE", key_file.c_str(), 1);
    standin_ = std::make_unique<nimbrel::test::StandinSynchronizer>();
  }

  void TearDown() override {
    for (auto& client : clients_) client->Shutdown();
    clients_.clear();
    standin_.reset();
    unsetenv("NIMBREL_SYNC_WORKSPACE_KEY_FILE");
  }

  // The fixture keeps the owning pointer, so the returned raw pointer stays valid until TearDown.
  // A test that needs the watchdog to fire passes a value below the delay it scripts.
  CSynchronizerClient* NewClient(uint32_t watchdog_ms = 60000) {
    SynchronizerSettings s;
    s.command_timeout_ms = 10000;
    s.launch_wait_ms = 250;  // a launched stand-in is waited for in short steps, up to 10 s
    // Forty attempts with steps of 250 ms give the 10 s.
    s.connect_attempts = 40;
    s.notification_start_wait_ms = 10;
    s.workspace_watchdog_ms = watchdog_ms;
    clients_.push_back(CSynchronizerClient::Create(GetCommandsChannelName(), GetNotificationChannelName(), s));
    CSynchronizerClient* client = clients_.back().get();
    EXPECT_TRUE(client->WaitForConnectRuns(30000));
    return client;
  }

  // The stream is a temporary, so the file is flushed and closed before its path is returned.
  // Binary mode keeps the bytes exact for the later hash comparison.
  fs::path MailFile(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The "cmd" of each "QNCommand" the stand-in received, in order.
  std::vector<std::string> SubCommands() {
    // Each entry's cmd must be a JSON string, since the conversion to std::string throws on
    // another type.
    std::vector<std::string> cmds;
    for (const auto& command : standin_->CommandsNamed("QNCommand")) cmds.push_back(command["params"]["cmd"]);
    return cmds;
  }

  fs::path dir_;
  std::unique_ptr<nimbrel::services::ServicesServer> server_;
  std::unique_ptr<nimbrel::test::StandinSynchronizer> standin_;
  std::vector<std::shared_ptr<CSynchronizerClient>> clients_;
};

TEST_F(WorkspaceStandinTest, UsualOrderEndsWith12AndAWorkingLink) {
  WorkspaceHostLog log;
  CSynchronizerClient* client = NewClient();
  // The event callback is set before the request, so that the first event cannot be missed.
  client->SetEventCallback(&WorkspaceHostLog::OnEvent);
  const std::string report = "%PDF-1.4 report" + std::string(200000, 'r');
  const std::string budget(70000, '\x07');
  const std::vector<std::u16string> files = {
      nimbrel::text::Utf8ToUtf16(MailFile("Quarterly report.pdf", report).string()),
      nimbrel::text::Utf8ToUtf16(MailFile("budget.xlsx", budget).string())};
  const std::string view = "grid";
  client->CreateSharedWorkspace("Quarterly report", &WorkspaceHostLog::OnCompletion, &log, &files,
                                &WorkspaceHostLog::OnProgress, &view);
  ASSERT_TRUE(log.WaitFor(Call::kCompletion, 1));
  // The completion alone is not enough to wait for: the checks on the stored files below need the
  // uploads to be done, and each upload shows up as an event.
  ASSERT_TRUE(log.WaitFor(Call::kEvent, 3));  // the overview, then each file added

  const Call done = log.Completion();
  EXPECT_EQ(done.code, 12u);
  EXPECT_EQ(log.Codes(Call::kProgress), (std::vector<uint32_t>{15, 30, 60, 90}));
  const std::vector<nimbrel::services::Collection> collections = server_->workspaces().Collections();
  ASSERT_EQ(collections.size(), 1u);
  const nimbrel::services::Collection& made = collections[0];
  EXPECT_EQ(done.collection_id, nimbrel::text::Utf8ToUtf16(made.id));
  EXPECT_EQ(done.link, nimbrel::text::Utf8ToUtf16(server_->BaseUrl() + "/workspace/s/" + made.id));
  // Calling rfind with position 0 can match only at the start, so a result of 0 means that the
  // text begins with the prefix. The duration itself varies from run to run.
  EXPECT_EQ(done.outcome.rfind(u"duration_ms:", 0), 0u);
  EXPECT_EQ(made.name.rfind("Quarterly report_", 0), 0u);
  // The stamp after the underscore has a fixed width: a date such as 2024-03-05 takes 10
  // characters, the separator 1 and a time such as 14-07-09 takes 8, which makes 19.
  EXPECT_EQ(made.name.size(), std::string("Quarterly report_").size() + 19);
  EXPECT_EQ(made.view_type, "grid");
  EXPECT_EQ(made.locale, "en-US");
  EXPECT_TRUE(made.SharedWithEveryone());
  ASSERT_EQ(made.files.size(), 2u);
  EXPECT_EQ(made.files[0].name, "Quarterly report.pdf");
  EXPECT_EQ(made.files[0].sha256, nimbrel::services::Sha256::Hex(report));
  EXPECT_EQ(made.files[1].name, "budget.xlsx");
  EXPECT_EQ(made.files[1].sha256, nimbrel::services::Sha256::Hex(budget));
  EXPECT_TRUE(fs::exists(dir_ / "budget.xlsx")) << "the mail's files stay";
  // The link opens the workspace, and its files hold the mail's bytes.
  httplib::Client http(server_->BaseUrl());
  // The server's certificate is issued by the test CA, which the system store does not hold, so
  // the client has to be given that CA for the TLS handshake to succeed.
  http.set_ca_cert_path(nimbrel::test::TestPki().ca_cert.c_str());
  // The HTTP client already holds the base, so only the rest of the link is requested. A link
  // shorter than the base would make substr throw.
  const std::string path = nimbrel::text::Utf16ToUtf8(done.link).substr(server_->BaseUrl().size());
  const httplib::Result page = http.Get(path);
  // A result without a response converts to false and must not be dereferenced, hence the fatal
  // check.
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("2 files: Quarterly report.pdf, budget.xlsx."), std::string::npos);
  const httplib::Result fetched = http.Get(path + "/files/budget.xlsx");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->body, budget);

  std::vector<uint32_t> events = log.Codes(Call::kEvent);
  // One 26 comes first, then one 27 for each of the two files.
  EXPECT_EQ(events, (std::vector<uint32_t>{26, 27, 27}));
  EXPECT_EQ(SubCommands(), (std::vector<std::string>{"CreatePDFAtriumCollection", "GetPDFAtriumShareLinkTemplate",
                                                     "SharePDFAtriumWithEveryone", "UploadFilesFromMailToQN",
                                                     "UploadFilesFromMailToQN"}));
  // The key reaches the service only, never the journal.
  const auto created = server_->log().Matching("POST", "/workspace/v1/collections");
  ASSERT_EQ(created.size(), 1u);
  const std::string authorization = created[0].Header("Authorization");
  // The sizeof counts the terminating null, so it is 7, which is also the length of the scheme
  // name plus the space after it. The search is therefore for the bare key, which would be found
  // in whatever form it was written around.
  EXPECT_EQ(standin_->JournalText().find(authorization.substr(sizeof "Bearer")), std::string::npos);
}

// One scripted step (of the stand-in, or a fault of the service) to each
// finish code.
TEST_F(WorkspaceStandinTest, ScriptedStepsReachTheirFinishCodes) {
  struct Case {
    const char* what;
    json script;
    std::vector<nimbrel::services::Fault> faults;
    uint32_t code;
    std::u16string reason;  // the outcome text before "duration_ms:"
    bool collection;        // the completion names a collection
  };
  // Builds a fault that answers a matching request with the given status and a fixed JSON error
  // body.
  auto fault = [](const std::string& method, const std::string& path, int status) {
    nimbrel::services::Fault f;
    f.method = method;
    f.path = path;
    f.status = status;
    f.body = R"({"error": {"code": "Refused", "message": "refused"}})";
    return f;
  };
  const Case cases[] = {
      {"provisioning answers an error", {{"workspace", {{"provisioning", {{"action", "error"}, {"http_code", 503}}}}}},
       {}, 20, u"http_code:503|", false},
      {"the provisioning request fails", json::object(), {fault("GET", "/workspace/v1/provisioning", 500)}, 20,
       u"http_code:500|", false},
      {"the collection answers an error", {{"workspace", {{"collection", {{"action", "error"}, {"http_code", 409}}}}}},
       {}, 22, u"http_code:409|", false},
      {"the service refuses the collection", json::object(), {fault("POST", "/workspace/v1/collections", 403)}, 22,
       u"http_code:403|", false},
      {"the share link answers an error", {{"workspace", {{"share_link", {{"action", "error"}, {"http_code", 404}}}}}},
       {}, 23, u"http_code:404|", true},
      {"the share link request fails", json::object(),
       {fault("GET", "/workspace/v1/collections/*", 500)}, 23, u"http_code:500|", true},
      {"a share link that is no https link",
       {{"workspace",
         {{"share_link",
           {{"document", {{"share_link_template", "javascript:alert(1)//{+space_id}"}, {"durable_link_base_uri", ""}}}}}}}},
       {}, 23, u"http_code:200|", true},
      {"the durable base when the template is empty",
       {{"workspace", {{"share_link", {{"document", {{"share_link_template", ""}}}}}}}}, {}, 12, u"", true},
  };
  WorkspaceHostLog log;
  CSynchronizerClient* client = NewClient();
  // One client and one log serve all the cases, so completions add up and each case waits for one
  // more than the last.
  size_t finished = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The script is rewritten and the faults are cleared for each case, so that one case's failure
    // does not carry over into the next.
    standin_->WriteControl(c.script);
    server_->faults().Clear();
    for (const auto& f : c.faults) server_->faults().Add(f);
    client->CreateSharedWorkspace("Scripted", &WorkspaceHostLog::OnCompletion, &log, nullptr, nullptr, nullptr);
    ASSERT_TRUE(log.WaitFor(Call::kCompletion, ++finished));
    // The last call is sure to be this case's completion, because neither an event callback nor a
    // progress callback is given in this test.
    const Call done = log.Calls().back();
    EXPECT_EQ(done.code, c.code);
    // With an empty reason the text must start directly with the duration; with a 503 it starts
    // with http_code:503|duration_ms:.
    EXPECT_EQ(done.outcome.rfind(c.reason + u"duration_ms:", 0), 0u) << nimbrel::text::Utf16ToUtf8(done.outcome);
    EXPECT_EQ(done.collection_id.empty(), !c.collection);
    if (c.code == 12) {
      EXPECT_EQ(done.link.rfind(nimbrel::text::Utf8ToUtf16(server_->BaseUrl() + "/workspace/link/spaces/"), 0), 0u);
    } else {
      EXPECT_EQ(done.link, u"");
    }
  }
  // The last case ended with 12, yet the flag is still set: a later success does not clear an
  // earlier failure.
  EXPECT_TRUE(client->HasWorkspaceWorkflowFailed());
}

// The link comes after the watchdog ended the request: nothing more reaches
// the host, though the accepted collection is still shared and filled.
TEST_F(WorkspaceStandinTest, ALateLinkAfterTheWatchdogCallsNothing) {
  // The 5000 ms delay lies between the 3000 ms watchdog and the 10000 ms command timeout, so the
  // watchdog ends the request while the link command can still be answered.
  standin_->WriteControl({{"workspace", {{"share_link", {{"delay_ms", 5000}}}}}});
  WorkspaceHostLog log;
  CSynchronizerClient* client = NewClient(/*watchdog_ms=*/3000);
  client->SetEventCallback(&WorkspaceHostLog::OnEvent);
  const std::vector<std::u16string> files = {nimbrel::text::Utf8ToUtf16(MailFile("late.txt", "late").string())};
  client->CreateSharedWorkspace("Late", &WorkspaceHostLog::OnCompletion, &log, &files, &WorkspaceHostLog::OnProgress,
                                nullptr);
  ASSERT_TRUE(log.WaitFor(Call::kCompletion, 1));
  EXPECT_EQ(log.Completion().code, 28u);
  EXPECT_TRUE(client->HasWorkspaceWorkflowFailed());
  // The file's event comes after the late link: once it is here, the link
  // was handled.
  ASSERT_TRUE(Eventually([&] {
    for (uint32_t code : log.Codes(Call::kEvent)) {
      if (code == 27) return true;
    }
    return false;
  }));
  EXPECT_EQ(log.Codes(Call::kCompletion), std::vector<uint32_t>{28});
  // The 90 that a usual run reports is absent, since the watchdog ended the request before the
  // link arrived.
  EXPECT_EQ(log.Codes(Call::kProgress), (std::vector<uint32_t>{15, 30, 60}));
  ASSERT_EQ(server_->workspaces().Collections().size(), 1u);
  EXPECT_EQ(server_->workspaces().Collections()[0].files.size(), 1u);
}

}  // namespace
