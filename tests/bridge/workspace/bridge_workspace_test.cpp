// Bridge slots 28 to 30 against the process's synchronizer client, which
// meets an in-process synchronizer on the process's channel names: what the
// bridge refuses, how it converts the name and the files, the
// workflow-failed flag and the event callback.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/COrviaServerBridge.h"
#include "synchronizer/client/SynchronizerSettings.h"
#include "synchronizer/names/ChannelNames.h"
#include "tests/synchronizer/support/FakeSynchronizer.h"
#include "tests/synchronizer/support/StandinSynchronizer.h"
#include "tests/synchronizer/support/WorkspaceHost.h"

namespace {

using json = nlohmann::json;
using nimbrel::test::CommandParam;
using nimbrel::test::Eventually;
using nimbrel::test::FakeSynchronizer;
using nimbrel::test::WorkspaceHostLog;
using Call = WorkspaceHostLog::Call;
constexpr uint32_t kLong = 30000;

// Made before the process's client, so they outlive it and its threads.
FakeSynchronizer& Fake() {
  static FakeSynchronizer fake(GetCommandsChannelName().getUtf8(), GetNotificationChannelName().getUtf8());
  return fake;
}
WorkspaceHostLog& Log() {
  static WorkspaceHostLog log;
  return log;
}

class BridgeWorkspace : public ::testing::Test {
 protected:
  // The settings go in before any test makes the process's client. The handler gives every command
  // the same success reply, so the tests move a workflow along by sending notifications
  // themselves.
  static void SetUpTestSuite() {
    SynchronizerSettings s;
    s.command_timeout_ms = 2000;
    s.notification_start_wait_ms = 10;
    SetProcessSynchronizerSettings(s);
    Fake().SetHandler([](const std::string&) { return std::optional<std::string>("OK?status=OK"); });
    // Called only to construct the log now: function-local statics are destroyed in reverse order
    // of construction, so one made before the client outlasts it.
    Log();
  }

  // Searches the whole journal, which nothing here clears, so counts add up over the process: a
  // second create shows as size 2 and is read at index 1. The rfind with position 0 is a prefix
  // test.
  std::vector<std::string> SubCommands(const std::string& cmd) {
    std::vector<std::string> found;
    for (const std::string& c : Fake().Journal()) {
      if (c.rfind("QNCommand?", 0) == 0 && CommandParam(c, "cmd") == cmd) found.push_back(c);
    }
    return found;
  }
  void Notify(int type, const json& document) {
    Fake().Notify(nimbrel::test::WorkspaceNotification(type, document.dump()));
  }

  // Each test gets a new bridge, but the client, the log and the failed flag are shared by the
  // process.
  COrviaServerBridge bridge_{std::make_unique<COrviaSendService>()};
};

// Needs a process in which no workflow has failed yet, since it first expects the flag clear and
// ends by setting it.
TEST_F(BridgeWorkspace, ConvertsTheNameAndTheFilesAndAnswersItsFlagAndEvents) {
  EXPECT_EQ(bridge_.CreateSharedWorkspace(u"ws", nullptr, &Log(), nullptr, nullptr, nullptr), kSendBadArgument);
  // The flag's first reading makes the client, which connects.
  EXPECT_FALSE(bridge_.HasWorkspaceWorkflowFailed());
  ASSERT_TRUE(Fake().WaitForRegistrations(1, kLong));
  // The client has registered by now, so this shows that the refused call above left no create
  // command behind.
  EXPECT_TRUE(SubCommands("CreatePDFAtriumCollection").empty());
  bridge_.SetEventCallback(&WorkspaceHostLog::OnEvent);

  // An unpaired surrogate becomes U+FFFD; the rest is UTF-8.
  const std::u16string name = std::u16string(u"Qu\u00e9 report ") + char16_t(0xD800);
  std::vector<std::u16string> files = {u"/mail/\u00df one.pdf", u"/mail/\U0001F600.txt"};
  std::string view = "list";
  ASSERT_EQ(bridge_.CreateSharedWorkspace(name, &WorkspaceHostLog::OnCompletion, &Log(), &files,
                                          &WorkspaceHostLog::OnProgress, &view),
            kSendOk);
  ASSERT_TRUE(Eventually([&] { return SubCommands("CreatePDFAtriumCollection").size() == 1; }));
  const std::string create = SubCommands("CreatePDFAtriumCollection")[0];
  // Only the start is compared, because more text follows the underscore. U+00E9 becomes C3 A9 and
  // the lone surrogate becomes EF BF BD.
  EXPECT_EQ(CommandParam(create, "collectionName").rfind("Qu\xc3\xa9 report \xef\xbf\xbd_", 0), 0u);
  EXPECT_EQ(CommandParam(create, "landingPageViewType"), "list");
  // Every later notification must carry this uuid to reach the workflow that sent the command.
  const std::string uuid = CommandParam(create, "uuid");

  Notify(20, {{"uuid", uuid}, {"collection_id", "WS1"}});
  // The uploads start once the collection id arrives, one per file and in the order of the vector.
  ASSERT_TRUE(Eventually([&] { return SubCommands("UploadFilesFromMailToQN").size() == 2; }));
  EXPECT_EQ(CommandParam(SubCommands("UploadFilesFromMailToQN")[0], "filePath"), "/mail/\xc3\x9f one.pdf");
  // A valid surrogate pair is joined into one code point, so U+1F600 gives four bytes and no
  // replacement character.
  EXPECT_EQ(CommandParam(SubCommands("UploadFilesFromMailToQN")[1], "filePath"), "/mail/\xf0\x9f\x98\x80.txt");
  Notify(5, {{"uuid", uuid}});
  Notify(21, {{"uuid", uuid}, {"share_link_template", "https://ws.example/s/{+space_id}"}});
  ASSERT_TRUE(Log().WaitFor(Call::kCompletion, 1));
  ASSERT_TRUE(Log().WaitFor(Call::kEvent, 1));
  // Reading the last call works only if the completion is logged after the event and any progress.
  EXPECT_EQ(Log().Calls().back().code, 12u);
  // The template's {+space_id} is filled with WS1, the collection_id from notification 20.
  EXPECT_EQ(Log().Calls().back().link, u"https://ws.example/s/WS1");
  EXPECT_EQ(Log().Codes(Call::kEvent), std::vector<uint32_t>{27});
  EXPECT_FALSE(bridge_.HasWorkspaceWorkflowFailed());

  // A null event callback replaces the earlier one; a failure sets the flag
  // for the rest of the process.
  bridge_.SetEventCallback(nullptr);
  // An empty name and null files, progress callback and view are accepted; the completion callback
  // is what the first call lacked.
  ASSERT_EQ(bridge_.CreateSharedWorkspace(u"", &WorkspaceHostLog::OnCompletion, &Log(), nullptr, nullptr, nullptr),
            kSendOk);
  ASSERT_TRUE(Eventually([&] { return SubCommands("CreatePDFAtriumCollection").size() == 2; }));
  const std::string second = CommandParam(SubCommands("CreatePDFAtriumCollection")[1], "uuid");
  Notify(5, {{"uuid", second}});
  Notify(24, {{"uuid", second}, {"error", true}, {"http_code", 500}});
  ASSERT_TRUE(Log().WaitFor(Call::kCompletion, 2));
  EXPECT_EQ(Log().Calls().back().code, 20u);
  // Still the one event from the first workflow, as the second ran with no event callback.
  EXPECT_EQ(Log().Codes(Call::kEvent).size(), 1u);
  EXPECT_TRUE(bridge_.HasWorkspaceWorkflowFailed());
}

TEST_F(BridgeWorkspace, WithoutAServiceNothingStarts) {
  COrviaServerBridge without(nullptr);
  // The log may already hold another test's calls, so the check compares sizes instead of
  // expecting it empty.
  const size_t before = Log().Calls().size();
  EXPECT_EQ(without.CreateSharedWorkspace(u"ws", &WorkspaceHostLog::OnCompletion, &Log(), nullptr, nullptr, nullptr),
            kSendFailed);
  EXPECT_EQ(Log().Calls().size(), before);
}

}  // namespace
