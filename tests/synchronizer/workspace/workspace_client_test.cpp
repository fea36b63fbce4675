// Shared-workspace requests of the client against an in-process
// synchronizer (FakeSynchronizer) that answers each command "OK" and sends
// the notifications a case crafts: the usual course, a table of answers and
// their finish codes, the watchdog and what comes after it, an unavailable
// synchronizer, a provisioning answer ahead of the creation, the events, and
// the purge of start times on an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "synchronizer/client/CSynchronizerClient.h"
#include "synchronizer/client/WorkspaceText.h"
#include "tests/synchronizer/support/FakeSynchronizer.h"
#include "tests/synchronizer/support/StandinSynchronizer.h"
#include "tests/synchronizer/support/RawPipeServer.h"
#include "tests/synchronizer/support/WorkspaceHost.h"

// Gives the tests locked snapshots of the client's workspace records and start times. Each method
// returns copies, so a test can compare them after the mutex is released while client threads go
// on changing the originals.
class CSynchronizerClientTestPeer {
 public:
  static std::vector<std::string> Requests(CSynchronizerClient& client) {
    std::lock_guard<std::mutex> lock(client.workspace_mutex_);
    std::vector<std::string> uuids;
    for (const auto& entry : client.workspace_records_) uuids.push_back(entry.first);
    return uuids;
  }
  // An empty result means the request has no record. It compares unequal to each state, so a wait
  // for "no longer Created" also ends when the record is removed.
  static std::optional<WorkspaceState> State(CSynchronizerClient& client, const std::string& uuid) {
    std::lock_guard<std::mutex> lock(client.workspace_mutex_);
    auto it = client.workspace_records_.find(uuid);
    if (it == client.workspace_records_.end()) return std::nullopt;
    return it->second.state;
  }
  static std::map<std::string, int64_t> StartTimes(CSynchronizerClient& client) {
    std::lock_guard<std::mutex> lock(client.workspace_mutex_);
    return {client.workspace_start_times_.begin(), client.workspace_start_times_.end()};
  }
};

namespace {

using json = nlohmann::json;
using nimbrel::test::CommandParam;
using nimbrel::test::Eventually;
using nimbrel::test::FakeSynchronizer;
using nimbrel::test::HasCommandParam;
using nimbrel::test::WorkspaceHostLog;
using Call = WorkspaceHostLog::Call;
using Peer = CSynchronizerClientTestPeer;
constexpr uint32_t kLong = 30000;         // deadlines that only a broken client reaches
constexpr int64_t kT0 = 1700000000000;    // the injected wall clock's start

// One client on a synchronizer of its own, with an injected wall clock.
class Workspace {
 public:
  // The watchdog time is real time even with the injected clock: SetNow moves the durations a
  // request reports, not the moment its watchdog fires.
  explicit Workspace(uint32_t watchdog_ms = kLong, bool injected_clock = true) {
    SynchronizerSettings s;
    s.command_timeout_ms = 2000;
    s.launch_wait_ms = 20;
    s.notification_start_wait_ms = 10;
    s.busy_pipe_wait_ms = 100;
    s.workspace_watchdog_ms = watchdog_ms;
    // The lambda holds its own reference to the clock, so the clock stays valid for as long as the
    // client keeps the settings.
    if (injected_clock) s.workspace_clock_ms = [now = now_] { return now->load(); };
    client_ = CSynchronizerClient::Create(KQString(fake_.commands_name().c_str()),
                                          KQString(fake_.notification_name().c_str()), s);
    EXPECT_TRUE(client_->WaitForConnectRuns(kLong));
    // The tests send notifications right after their first command, so the client must have
    // registered for them before the constructor returns.
    EXPECT_TRUE(fake_.WaitForRegistrations(1, kLong));
    // Installed after the connect run, so this answer is for the commands a test causes from here
    // on.
    fake_.SetHandler([](const std::string&) { return std::optional<std::string>("OK?status=OK"); });
  }
  // Several cases call Shutdown themselves before they count results, so it runs a second time
  // here and has to tolerate that.
  ~Workspace() { client_->Shutdown(); }

  CSynchronizerClient* operator->() { return client_.get(); }
  CSynchronizerClient& client() { return *client_; }
  FakeSynchronizer& fake() { return fake_; }
  WorkspaceHostLog& log() { return log_; }
  void SetNow(int64_t ms) { now_->store(ms); }

  // Starts a request with the log's callbacks; the request's uuid once its
  // creation command has come.
  std::string Create(const std::string& name, const std::vector<std::u16string>* files = nullptr,
                     const std::string* view_type = nullptr, bool with_progress = true) {
    // The journal keeps the commands of earlier requests, so the new one is recognised by the
    // count going up by one and is then the last. This holds only while requests are created one
    // at a time. If the command does not come, the uuid is returned empty.
    const size_t before = SubCommands("CreatePDFAtriumCollection").size();
    client_->CreateSharedWorkspace(name, &WorkspaceHostLog::OnCompletion, &log_, files,
                                   with_progress ? &WorkspaceHostLog::OnProgress : nullptr, view_type);
    if (!WaitForSubCommand("CreatePDFAtriumCollection", before + 1)) return std::string();
    return CommandParam(SubCommands("CreatePDFAtriumCollection").back(), "uuid");
  }

  void Notify(int type, const json& document) {
    fake_.Notify(nimbrel::test::WorkspaceNotification(type, document.dump()));
  }

  // The "QNCommand" texts of one sub-command, in order.
  std::vector<std::string> SubCommands(const std::string& cmd) {
    std::vector<std::string> found;
    for (const std::string& c : fake_.Journal()) {
      // Searching backwards from position 0 makes this a prefix test. Commands that are not
      // "QNCommand", such as any from connecting, stay out of the result.
      if (c.rfind("QNCommand?", 0) == 0 && CommandParam(c, "cmd") == cmd) found.push_back(c);
    }
    return found;
  }
  bool WaitForSubCommand(const std::string& cmd, size_t count) {
    return Eventually([&] { return SubCommands(cmd).size() >= count; });
  }
  std::vector<std::string> SubCommandOrder() {
    std::vector<std::string> order;
    for (const std::string& c : fake_.Journal()) {
      if (c.rfind("QNCommand?", 0) == 0) order.push_back(CommandParam(c, "cmd"));
    }
    return order;
  }

 private:
  FakeSynchronizer fake_;
  WorkspaceHostLog log_;  // outlives the client's threads
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(kT0);
  // Declared last and so destroyed first, while the synchronizer, the log and the clock it was
  // given still exist.
  std::shared_ptr<CSynchronizerClient> client_;
};

// The time part that a collection name carries for a moment of the injected clock. It is built in
// local time by the client's own CollectionName, so the tests do not depend on the time zone of
// the machine.
std::string Stamp(int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  // An empty name yields "Untitled_" and the stamp. The literal's sizeof is 9, its eight letters
  // and the terminator, which is also the length of the prefix with its underscore, so only the
  // stamp is left.
  return CollectionName("", local).substr(sizeof "Untitled");
}

// Follows one request with files, a view type and progress to its link, then a second one with
// none of these on the same client. The second shows that the options are left out of the commands
// and that nothing carries over from the first.
TEST(Workspace, UsualCourseSharesUploadsAndDeliversTheLink) {
  Workspace w;
  // The space, the "&" and the letter outside ASCII would come out changed if a path went into the
  // command without encoding.
  const std::vector<std::u16string> files = {u"/mail/a b&c.pdf", u"/mail/\u00df.docx"};
  const std::string view = "grid";
  const std::string uuid = w.Create("Report", &files, &view);
  // The length of a uuid in its usual text form; it also stops the test when Create timed out and
  // returned nothing.
  ASSERT_EQ(uuid.size(), 36u);
  const std::string create = w.SubCommands("CreatePDFAtriumCollection").at(0);
  EXPECT_EQ(CommandParam(create, "collectionName"), "Report_" + Stamp(kT0));
  EXPECT_EQ(CommandParam(create, "x-user-action-name"), "create_via_share");
  EXPECT_EQ(CommandParam(create, "appLocale"), "en-US");
  EXPECT_EQ(CommandParam(create, "landingPageViewType"), "grid");

  w.Notify(24, {{"uuid", uuid}});  // provisioning while creating: nothing changes
  w.Notify(20, {{"uuid", uuid}, {"collection_id", "C1"}, {"http_code", 201}});
  // The uploads are the last commands expected, so once both are there the whole order can be
  // compared without a race.
  ASSERT_TRUE(w.WaitForSubCommand("UploadFilesFromMailToQN", 2));
  EXPECT_EQ(w.SubCommandOrder(),
            (std::vector<std::string>{"CreatePDFAtriumCollection", "GetPDFAtriumShareLinkTemplate",
                                      "SharePDFAtriumWithEveryone", "UploadFilesFromMailToQN",
                                      "UploadFilesFromMailToQN"}));
  const std::string link_command = w.SubCommands("GetPDFAtriumShareLinkTemplate").at(0);
  EXPECT_EQ(CommandParam(link_command, "collectionId"), "C1");
  EXPECT_EQ(CommandParam(link_command, "uuid"), uuid);
  const std::string share = w.SubCommands("SharePDFAtriumWithEveryone").at(0);
  EXPECT_EQ(CommandParam(share, "collectionId"), "C1");
  EXPECT_EQ(CommandParam(share, "collaborator"), "all");
  EXPECT_EQ(CommandParam(share, "role"), "viewer");
  EXPECT_FALSE(HasCommandParam(share, "uuid"));
  const std::vector<std::string> uploads = w.SubCommands("UploadFilesFromMailToQN");
  EXPECT_EQ(CommandParam(uploads[0], "filePath"), "/mail/a b&c.pdf");
  // U+00DF from the UTF-16 path arrives as the two UTF-8 bytes C3 9F.
  EXPECT_EQ(CommandParam(uploads[1], "filePath"), "/mail/\xc3\x9f.docx");
  EXPECT_EQ(CommandParam(uploads[1], "uuid"), uuid);
  EXPECT_EQ(CommandParam(uploads[1], "collectionId"), "C1");

  // The request started at kT0, so finishing now must give a duration of exactly 4321 ms, however
  // long the test really took.
  w.SetNow(kT0 + 4321);
  w.Notify(21, {{"uuid", uuid}, {"share_link_template", "https://h.example/s/{+space_id}?v=1"}});
  ASSERT_TRUE(w.log().WaitFor(Call::kCompletion, 1));
  const Call done = w.log().Completion();
  EXPECT_EQ(done.code, 12u);
  EXPECT_EQ(done.outcome, u"duration_ms:4321");
  EXPECT_EQ(done.collection_id, u"C1");
  // The collection's id takes the place of the "{+space_id}" variable, and the query after it is
  // kept.
  EXPECT_EQ(done.link, u"https://h.example/s/C1?v=1");
  EXPECT_EQ(w.log().Codes(Call::kProgress), (std::vector<uint32_t>{15, 30, 60, 90}));
  // A later finish (the watchdog's, say) ends nothing and fails nothing.
  EXPECT_FALSE(w->FailWorkspaceRequest(uuid, 28, u""));
  EXPECT_FALSE(w->HasWorkspaceWorkflowFailed());
  EXPECT_TRUE(Peer::Requests(w.client()).empty());

  // No files, no view type, no progress callback: the same course without
  // uploads and without the view type.
  const std::string bare = w.Create("", nullptr, nullptr, false);
  EXPECT_FALSE(HasCommandParam(w.SubCommands("CreatePDFAtriumCollection").at(1), "landingPageViewType"));
  // The empty name becomes "Untitled". The stamp follows the moved clock: kT0 + 4321 ms is second
  // 1700000004, four seconds after the first request.
  EXPECT_EQ(CommandParam(w.SubCommands("CreatePDFAtriumCollection").at(1), "collectionName"),
            "Untitled_" + Stamp(kT0 + 4321));
  w.Notify(20, {{"uuid", bare}, {"collection_id", "C2"}});
  ASSERT_TRUE(w.WaitForSubCommand("SharePDFAtriumWithEveryone", 2));
  w.Notify(21, {{"uuid", bare}, {"share_link_template", "https://h.example/s/{+space_id}"}});
  ASSERT_TRUE(w.log().WaitFor(Call::kCompletion, 2));
  // Shutting down first means that no client thread can still add an upload or a callback after
  // the counts below are read.
  w->Shutdown();
  EXPECT_EQ(w.SubCommands("UploadFilesFromMailToQN").size(), 2u);
  // Still the four codes of the first request, since the second passed no progress callback.
  EXPECT_EQ(w.log().Codes(Call::kProgress).size(), 4u);
  // Taken from the end of the log, because Completion() would fail the test now that there are
  // two.
  EXPECT_EQ(w.log().Calls().back().link, u"https://h.example/s/C2");
}

// What each crafted sequence of answers ends the request with.
TEST(Workspace, CraftedAnswersFinishWithTheirCodes) {
  using Answers = std::vector<std::pair<int, json>>;
  struct Case {
    const char* what;
    // A function, because the answers must carry the uuid, which exists only after the request was
    // created.
    std::function<Answers(const std::string& uuid)> answers;
    uint32_t code;
    std::u16string reason;  // the outcome text before "duration_ms:"
    std::u16string collection_id, link;
    bool failed;  // the workflow-failed flag afterwards
  };
  auto created = [](const std::string& uuid, const std::string& id) {
    return std::make_pair(20, json{{"uuid", uuid}, {"collection_id", id}});
  };
  auto link = [](const std::string& uuid, const json& keys) {
    json document = keys;
    document["uuid"] = uuid;
    return std::make_pair(21, document);
  };
  const Case cases[] = {
      {"provisioning error", [](const std::string& u) { return Answers{{24, {{"uuid", u}, {"error", true}, {"http_code", 503}}}}; },
       20, u"http_code:503|", u"", u"", true},
      {"limited while creating: ignored; the creation fails",
       [](const std::string& u) {
         // The limit that would refuse a request earlier has no effect here. The failed creation
         // then decides the code, and the "C9" that came with the error is not reported as the
         // collection.
         return Answers{{24, {{"uuid", u}, {"qn_creation_limited", true}, {"qn_creation_quantity", 0}}},
                        {20, {{"uuid", u}, {"error", true}, {"http_code", 409}, {"collection_id", "C9"}}}};
       },
       22, u"http_code:409|", u"", u"", true},
      {"created without an id", [](const std::string& u) { return Answers{{20, {{"uuid", u}}}}; }, 22, u"", u"", u"",
       true},
      {"no link from the answer",
       [&](const std::string& u) { return Answers{created(u, "C1"), link(u, {{"http_code", 404}})}; }, 23,
       u"http_code:404|", u"C1", u"", false},
      {"a script link",
       [&](const std::string& u) {
         return Answers{created(u, "C1"), link(u, {{"share_link_template", "javascript:alert(1)//{+space_id}"}})};
       },
       23, u"", u"C1", u"", false},
      {"a link with a line break",
       [&](const std::string& u) {
         return Answers{created(u, "C1"), link(u, {{"share_link_template", "https://h/s/{+space_id}\r\nX: y"}})};
       },
       23, u"", u"C1", u"", false},
      {"a plain http link",
       [&](const std::string& u) {
         return Answers{created(u, "C1"), link(u, {{"share_link_template", "http://h/s/{+space_id}"}})};
       },
       23, u"", u"C1", u"", false},
      {"an id that is no link text, decoded as UTF-8",
       [&](const std::string& u) {
         // The literal is split so that the "1" is not read as part of the hex escape. The bytes
         // C3 87 are U+00C7, so the expected id is that letter and a 1.
         return Answers{created(u, "\xc3\x87" "1"), link(u, {{"share_link_template", "https://h/s/{+space_id}"}})};
       },
       23, u"", u"\u00c71", u"", false},
      {"a share link before any collection",
       [&](const std::string& u) { return Answers{link(u, {{"share_link_template", "https://h/s/{+space_id}"}})}; },
       23, u"", u"", u"", false},
      {"the durable base with the stored id",
       [&](const std::string& u) {
         // Only the scheme and host of the base appear in the expected link; its path gives way to
         // "/link/spaces/" and the id from the creation answer.
         return Answers{created(u, "C1"), link(u, {{"durable_link_base_uri", "https://h/id/{+asset_id}"}})};
       },
       12, u"", u"C1", u"https://h/link/spaces/C1", false},
      {"the answer's own id over the stored one",
       [&](const std::string& u) {
         // The link is built with the answer's "C7", while the completion still reports "C1", the
         // id stored at creation.
         return Answers{created(u, "C1"),
                        link(u, {{"collection_id", "C7"}, {"share_link_template", "https://h/s/{+space_id}"}})};
       },
       12, u"", u"C1", u"https://h/s/C7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Workspace w;
    const std::string uuid = w.Create("Crafted");
    ASSERT_FALSE(uuid.empty());
    for (const auto& [type, document] : c.answers(uuid)) {
      w.Notify(type, document);
      // The share link is asked for once the collection was taken.
      if (type == 20 && !document.contains("error") && document.contains("collection_id")) {
        // Creation answers with an error or without an id are not waited on: those cases expect
        // the request to end, so the command would not come and the wait would run to its timeout.
        ASSERT_TRUE(w.WaitForSubCommand("GetPDFAtriumShareLinkTemplate", 1));
      }
    }
    ASSERT_TRUE(w.log().WaitFor(Call::kCompletion, 1));
    const Call done = w.log().Completion();
    EXPECT_EQ(done.code, c.code);
    // The clock stays at kT0 in these cases, so the duration is 0 and the rest of the text is the
    // case's own reason.
    EXPECT_EQ(done.outcome, c.reason + u"duration_ms:0");
    EXPECT_EQ(done.collection_id, c.collection_id);
    EXPECT_EQ(done.link, c.link);
    EXPECT_EQ(w->HasWorkspaceWorkflowFailed(), c.failed);
  }
}

// Uses a short real watchdog and checks that the request ends once, with 28, and that answers
// arriving afterwards neither call back nor cause further commands.
TEST(Workspace, WatchdogEndsASilentRequestAndLateAnswersCallNothing) {
  Workspace w(/*watchdog_ms=*/1000);
  w->SetEventCallback(&WorkspaceHostLog::OnEvent);
  // Inside the call, before the watchdog starts: a minute passes.
  w.log().SetOnProgress([&](uint32_t code) {
    if (code == 15) w.SetNow(kT0 + 60000);
  });
  const std::string uuid = w.Create("Silent");
  ASSERT_TRUE(w.log().WaitFor(Call::kCompletion, 1));
  const Call done = w.log().Completion();
  EXPECT_EQ(done.code, 28u);
  // Sixty seconds of injected time, although the watchdog fired after about one real second.
  EXPECT_EQ(done.outcome, u"duration_ms:60000");
  EXPECT_TRUE(w->HasWorkspaceWorkflowFailed());

  // The collection and link come after all: no callback, and the collection
  // of an ended request is neither shared nor filled.
  w.Notify(20, {{"uuid", uuid}, {"collection_id", "LATE"}});
  w.Notify(21, {{"uuid", uuid}, {"share_link_template", "https://h/s/{+space_id}"}});
  w.Notify(5, {{"uuid", uuid}});  // its events still come while its start time lasts
  // This event was sent last, so the test takes its arrival as the sign that the two late answers
  // before it have been dealt with.
  ASSERT_TRUE(w.log().WaitFor(Call::kEvent, 1));
  w->Shutdown();
  EXPECT_EQ(w.log().Codes(Call::kCompletion), std::vector<uint32_t>{28});
  EXPECT_EQ(w.log().Codes(Call::kProgress), (std::vector<uint32_t>{15, 30}));
  EXPECT_EQ(w.SubCommandOrder(), std::vector<std::string>{"CreatePDFAtriumCollection"});
}

// Uses channel names on which no server was started, so the connect run fails. The host must then
// get a single completion, with no progress and no duration, and the client must keep no trace of
// the request.
TEST(Workspace, UnavailableSynchronizerGives13Only) {
  WorkspaceHostLog log;
  SynchronizerSettings s;
  s.launch_wait_ms = 20;
  auto client = CSynchronizerClient::Create(KQString(nimbrel::test::FreshChannelName("Commands").c_str()),
                                            KQString(nimbrel::test::FreshChannelName("Notification").c_str()), s);
  ASSERT_FALSE(client->WaitForConnectRuns(kLong));
  ASSERT_TRUE(client->IsUnavailable());
  std::vector<std::u16string> files = {u"/mail/a.pdf"};
  client->CreateSharedWorkspace("Nowhere", &WorkspaceHostLog::OnCompletion, &log, &files,
                                &WorkspaceHostLog::OnProgress, nullptr);
  // Before the call returned, on this thread.
  ASSERT_EQ(log.Calls().size(), 1u);
  const Call done = log.Calls()[0];
  EXPECT_EQ(done.kind, Call::kCompletion);
  EXPECT_EQ(done.code, 13u);
  EXPECT_EQ(done.outcome, u"");
  EXPECT_EQ(done.collection_id, u"");
  EXPECT_EQ(done.link, u"");
  EXPECT_TRUE(Peer::Requests(*client).empty());
  EXPECT_TRUE(Peer::StartTimes(*client).empty());
  // The connect run it started fails too, and nothing more comes.
  EXPECT_FALSE(client->WaitForConnectRuns(kLong));
  client->Shutdown();
  // Counted again after the shutdown, to catch a callback that the new connect run might have
  // caused late.
  EXPECT_EQ(log.Calls().size(), 1u);
  EXPECT_FALSE(client->HasWorkspaceWorkflowFailed());
}

// A provisioning answer that comes while the request is still Created: it
// refuses the request (21), or starts the creation itself, and the
// collection is then asked for once.
TEST(Workspace, ProvisioningAheadOfTheCreationStep) {
  struct Case {
    const char* what;
    json keys;
    // Without a code the request is still open at the end of the case, so no completion is
    // awaited.
    std::optional<uint32_t> code;
    size_t creations;
  };
  const Case cases[] = {
      {"limited, none left: refused", {{"qn_creation_limited", true}, {"qn_creation_quantity", 0}}, 21, 0},
      {"limited without a quantity: created once", {{"qn_creation_limited", true}}, std::nullopt, 1},
      {"a quantity of 0 without the limit: created once", {{"qn_creation_quantity", 0}}, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Workspace w;
    // Progress 15 runs inside the call, before the creation step's thread
    // exists: the answer is handled while the request is Created.
    w.log().SetOnProgress([&](uint32_t code) {
      if (code != 15) return;
      // The call has not returned and no command names the uuid yet, so it is read from the
      // records, where this client's only request comes first.
      const std::string uuid = Peer::Requests(w.client()).at(0);
      json document = c.keys;
      document["uuid"] = uuid;
      w.Notify(24, document);
      // Holds the call back until the answer has taken effect, so the creation step starts with
      // the state already changed. A record that was removed counts as changed too.
      EXPECT_TRUE(Eventually([&] { return Peer::State(w.client(), uuid) != WorkspaceState::Created; }));
    });
    // Calls the client directly, since Workspace::Create waits for a creation command that the
    // refused case does not send.
    w->CreateSharedWorkspace("Early", &WorkspaceHostLog::OnCompletion, &w.log(), nullptr, &WorkspaceHostLog::OnProgress,
                             nullptr);
    if (c.creations > 0) {
      ASSERT_TRUE(w.WaitForSubCommand("CreatePDFAtriumCollection", 1));
    }
    if (c.code) {
      ASSERT_TRUE(w.log().WaitFor(Call::kCompletion, 1));
    }
    w->Shutdown();  // waits for the creation step
    EXPECT_EQ(w.SubCommands("CreatePDFAtriumCollection").size(), c.creations);
    if (c.code) {
      EXPECT_EQ(w.log().Completion().code, *c.code);
      EXPECT_TRUE(w->HasWorkspaceWorkflowFailed());
      EXPECT_EQ(w.log().Codes(Call::kProgress), std::vector<uint32_t>{15});
    } else {
      // Codes 15 and 30 once each: the creation was not reported a second time by the step that
      // came after the answer.
      EXPECT_EQ(w.log().Codes(Call::kProgress), (std::vector<uint32_t>{15, 30}));
    }
  }
}

// Sends eight notifications, of which four must raise events, in the order sent. The others carry
// an unknown uuid or none, or, in the case of type 24, end the request.
TEST(Workspace, EventsFollowTheStartTimeAlsoAfterTheFinish) {
  Workspace w;
  w->SetEventCallback(&WorkspaceHostLog::OnEvent);
  const std::string uuid = w.Create("Events");
  w.SetNow(kT0 + 1234);
  w.Notify(5, {{"uuid", uuid + "_"}});   // one "_" dropped: this request
  w.Notify(5, {{"uuid", uuid + "__"}});  // only one: no request
  w.Notify(4, {{"uuid", "00000000-0000-4000-8000-000000000000"}});
  w.Notify(4, json::object());
  // The expected detail has the origin in lower case and leaves the workflow out.
  w.Notify(6, {{"uuid", uuid}, {"workflow", "upload"}, {"error_code", 403}, {"origin", "CLIENT"},
               {"error_reason", "quota"}});
  w.Notify(6, {{"uuid", uuid}, {"kvi_error_code", "K1"}, {"custom", "a.pdf"}});
  w.Notify(24, {{"uuid", uuid}, {"error", true}});  // ends the request with 20
  // The request has ended by now, yet its start time still gives the duration of 1234 ms.
  w.Notify(4, {{"uuid", uuid}});
  ASSERT_TRUE(w.log().WaitFor(Call::kEvent, 4));
  ASSERT_TRUE(w.log().WaitFor(Call::kCompletion, 1));
  std::vector<std::pair<uint32_t, std::string>> events;
  for (const Call& call : w.log().Calls()) {
    if (call.kind == Call::kEvent) events.emplace_back(call.code, call.detail);
  }
  EXPECT_EQ(events, (std::vector<std::pair<uint32_t, std::string>>{
                        {27, "duration_ms:1234"},
                        {24, "err_code:403|err_source:client|reason:quota"},
                        {25, "err:K1|err_detail:a.pdf"},
                        {26, "duration_ms:1234"},
                    }));
  // Without a callback nothing is raised; the next answers are still handled.
  w->SetEventCallback(nullptr);
  w.Notify(4, {{"uuid", uuid}});
  // A second request is run to its end after the unheard event, so its completion shows that the
  // client went on handling notifications before the events are counted.
  const std::string next = w.Create("Next");
  w.Notify(24, {{"uuid", next}, {"error", true}});
  ASSERT_TRUE(w.log().WaitFor(Call::kCompletion, 2));
  EXPECT_EQ(w.log().Codes(Call::kEvent).size(), 4u);
}

// Moves the clock to both sides of the one-hour limit and creates a request each time, by which
// the old start times are to be purged. Whether a start time remains is seen in the map and in
// whether its events still come.
TEST(Workspace, StartTimesArePurgedOnlyWhenOlderThanAnHour) {
  Workspace w;
  w->SetEventCallback(&WorkspaceHostLog::OnEvent);
  const std::string a = w.Create("A");
  w.Notify(24, {{"uuid", a}, {"error", true}});  // ended: only its start time stays
  ASSERT_TRUE(w.log().WaitFor(Call::kCompletion, 1));
  w.SetNow(kT0 + 1000);
  const std::string b = w.Create("B");

  // A started at kT0, so its age is 3600000 ms; the limit itself does not count as older.
  w.SetNow(kT0 + 3600000);  // A exactly an hour old: kept
  w.Create("C");
  EXPECT_EQ(Peer::StartTimes(w.client()).count(a), 1u);
  w.Notify(4, {{"uuid", a}});
  ASSERT_TRUE(w.log().WaitFor(Call::kEvent, 1));

  // A's age is now 3600001 ms and B's, from kT0 + 1000, is 3599001 ms.
  w.SetNow(kT0 + 3600001);  // a millisecond older: gone, B stays
  w.Create("D");
  const std::map<std::string, int64_t> times = Peer::StartTimes(w.client());
  EXPECT_EQ(times.count(a), 0u);
  EXPECT_EQ(times.at(b), kT0 + 1000);
  // The start times of B, C and D.
  EXPECT_EQ(times.size(), 3u);
  w.Notify(4, {{"uuid", a}});  // no longer known
  w.Notify(4, {{"uuid", b}});
  ASSERT_TRUE(w.log().WaitFor(Call::kEvent, 2));
  std::vector<std::string> details;
  for (const Call& call : w.log().Calls()) {
    if (call.kind == Call::kEvent) details.push_back(call.detail);
  }
  // The second duration is B's. Had A still been known, its event would have come with 3600001
  // instead.
  EXPECT_EQ(details, (std::vector<std::string>{"duration_ms:3600000", "duration_ms:3599001"}));

  w.SetNow(kT0);  // the clock set back
  // B started at kT0 + 1000, so the plain difference would be -1000 ms. The elapsed time must be 0
  // and not wrap round to a huge unsigned value.
  EXPECT_EQ(w->GetWorkspaceElapsedMs(b), 0u);
  EXPECT_EQ(w->GetWorkspaceElapsedMs("unknown"), 0u);
}

}  // namespace
