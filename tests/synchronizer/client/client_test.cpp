// The client against an in-process synchronizer (FakeSynchronizer), which
// answers, drops and notifies exactly as each case needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "identity/COrviaDataManager.h"
#include "runtime/uri/UrlCodec.h"
#include "platform/text/utf.h"
#include "tests/support/RegistryTestUtil.h"
#include "tests/support/TestEnvironment.h"
#include "synchronizer/client/CSynchronizerClient.h"
#include "tests/synchronizer/support/FakeSynchronizer.h"
#include "tests/synchronizer/support/RawPipeServer.h"

// Declared outside the unnamed namespace, because a class inside it would be a different type from
// one the client could name as a friend.
class CSynchronizerClientTestPeer {
 public:
  // Copies the keys under the client's own lock, since its threads add and remove records while a
  // test looks. The result is a snapshot and may be out of date at once.
  static std::vector<std::string> PendingUploads(CSynchronizerClient& client) {
    std::lock_guard<std::mutex> lock(client.upload_mutex_);
    std::vector<std::string> uuids;
    for (const auto& entry : client.upload_records_) uuids.push_back(entry.first);
    return uuids;
  }
};

namespace {

using nimbrel::test::FakeSynchronizer;
using Peer = CSynchronizerClientTestPeer;
constexpr uint32_t kLong = 30000;  // deadlines that only a broken client reaches

// Short waits let the failing paths finish quickly. A test that needs another value changes its
// own copy before it creates the client.
SynchronizerSettings FastSettings() {
  SynchronizerSettings s;
  s.command_timeout_ms = 2000;
  s.launch_wait_ms = 20;
  s.notification_start_wait_ms = 10;
  s.busy_pipe_wait_ms = 100;
  s.clear_cache_poll_ms = 20;
  return s;
}

// A client that is shut down at the end of its scope.
struct Client {
  Client(const std::string& commands, const std::string& notification,
         const SynchronizerSettings& settings = FastSettings())
      : client(CSynchronizerClient::Create(KQString(commands.c_str()), KQString(notification.c_str()), settings)) {}
  explicit Client(FakeSynchronizer& fake, const SynchronizerSettings& settings = FastSettings())
      : Client(fake.commands_name(), fake.notification_name(), settings) {}
  // Runs also after a test has called Shutdown() itself, so a second call must do nothing.
  ~Client() { client->Shutdown(); }
  CSynchronizerClient* operator->() { return client.get(); }
  std::shared_ptr<CSynchronizerClient> client;
};

// What the host's callbacks saw.
struct HostLog {
  struct Call {
    std::string kind;  // "completion" or "progress"
    uint32_t code;
    std::string path, name, detail;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;
  std::function<void(uint32_t)> on_completion;  // runs inside the completion

  void Add(Call call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  // True as soon as there are at least that many calls. Tests that must rule out extra ones
  // compare the exact number afterwards.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(kLong), [&] { return calls.size() >= count; });
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

void OnCompletion(uint32_t code, std::u16string path, std::u16string name, void* context, std::u16string detail) {
  auto* log = static_cast<HostLog*>(context);
  log->Add({"completion", code, nimbrel::text::Utf16ToUtf8(path), nimbrel::text::Utf16ToUtf8(name),
            nimbrel::text::Utf16ToUtf8(detail)});
  // Runs after Add() has released the lock, so it may use the log. It also means that WaitFor()
  // can return before this function has finished.
  if (log->on_completion) log->on_completion(code);
}

uint8_t OnProgress(uint32_t percent, std::u16string path, std::u16string name, void* context) {
  // For progress the code field holds the percentage, and there is no detail.
  static_cast<HostLog*>(context)->Add(
      {"progress", percent, nimbrel::text::Utf16ToUtf8(path), nimbrel::text::Utf16ToUtf8(name), ""});
  return 1;
}

void Throwing(uint32_t, std::u16string, std::u16string, void* context, std::u16string) {
  // Logged before the throw, as this is the sole sign for the test that the callback ran.
  static_cast<HostLog*>(context)->Add({"completion", 0, "", "", "threw"});
  // An int does not derive from std::exception, so just a catch of everything in the client can
  // stop it.
  throw 42;
}

UploadRequest Upload(const std::string& name) {
  UploadRequest request;
  request.file_path = "/mail/" + name;
  request.file_name = name;
  return request;
}

// The raw value of `key` in a command text ("name?k=v&k=v").
std::string Param(const std::string& command, const std::string& key) {
  // In "GetId?url=x&n=5" with key "n", the '?' at 5 is followed by "ur" and is skipped. The '&' at
  // 11 is followed by "n=", so the value starts at 11 + 1 + 2 = 14 and runs to the end. Matching
  // from the separator through the '=' keeps "id" from finding "rid=" or "id2=". A missing key and
  // an empty value both give "".
  for (size_t at = command.find('?'); at != std::string::npos; at = command.find('&', at + 1)) {
    if (command.compare(at + 1, key.size() + 1, key + "=") != 0) continue;
    const size_t begin = at + key.size() + 2;
    const size_t end = command.find('&', begin);
    return command.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
  return "";
}

TEST(SynchronizerClient, ConnectsRegistersAndAnswers) {
  FakeSynchronizer fake;
  // Set before the client exists, because the client connects and registers from its own threads
  // as soon as it is created.
  fake.SetHandler([](const std::string& command) -> std::optional<std::string> {
    // The length 16 covers the bytes after the NUL, which a plain literal would lose. The reply
    // below must hold id and x but not y.
    if (command.rfind("GetId", 0) == 0) return std::string("OK?id=7&x=1\0&y=2", 16);  // read up to the NUL
    if (command.rfind("NoQuestion", 0) == 0) return std::string("id=7");
    return std::string("OK?");
  });
  Client client(fake);
  ASSERT_TRUE(client->WaitForConnectRuns(kLong));
  EXPECT_TRUE(client->HasConnectedOnce());
  EXPECT_FALSE(client->IsUnavailable());
  ASSERT_TRUE(fake.WaitForRegistrations(1, kLong));
  ASSERT_TRUE(fake.WaitForCommands("RegisterForChangeResourceNotification?endPointType=1", 1, kLong));

  CommandReply reply = client->SendCommand("GetId", {{"url", "https://x/y"}});
  EXPECT_EQ(reply, (CommandReply{{"id", "7"}, {"x", "1"}}));
  // Without a '?' there is no parameter list, so the "id=7" in this reply is not read.
  EXPECT_TRUE(client->SendCommand("NoQuestion", {}).empty());
  const std::vector<std::string> journal = fake.Journal();
  // Both registrations were awaited above, so the last two journal entries are the two commands
  // sent here. The url value is percent-encoded on the way out.
  EXPECT_EQ(journal.at(journal.size() - 2), "GetId?url=https%3A%2F%2Fx%2Fy");
  EXPECT_EQ(journal.back(), "NoQuestion");
}

TEST(SynchronizerClient, RepliesReachTheThreadsThatAsked) {
  FakeSynchronizer fake;
  fake.SetHandler([](const std::string& command) { return std::optional<std::string>("OK?n=" + Param(command, "n")); });
  Client client(fake);
  ASSERT_TRUE(client->WaitForConnectRuns(kLong));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Different for each command of the test: thread 3 in round 4 asks for 304. A reply handed
        // to the wrong thread therefore shows up as a mismatch.
        const std::string n = std::to_string(t * 100 + i);
        if (client->SendCommand("Echo", {{"n", n}}) != CommandReply{{"n", n}}) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SynchronizerClient, DroppedReplyReconnectsAndRegistersAgain) {
  FakeSynchronizer fake;
  Client client(fake);
  ASSERT_TRUE(client->WaitForConnectRuns(kLong));
  // The first registration must be in the journal before the reply is dropped, or it could land
  // among the last three entries checked below.
  ASSERT_TRUE(fake.WaitForCommands("RegisterForChangeResourceNotification", 1, kLong));
  std::atomic<int> drops{0};
  fake.SetHandler([&](const std::string& command) -> std::optional<std::string> {
    // An empty optional means no reply. The counter moves for "Drop" alone, so the first one is
    // lost and the retry is answered.
    if (command == "Drop" && drops++ == 0) return std::nullopt;
    return std::string("OK?ok=1");
  });
  EXPECT_EQ(client->SendCommand("Drop", {}), (CommandReply{{"ok", "1"}}));
  const std::vector<std::string> journal = fake.Journal();
  // The lost command, the registration on the new connection, then the same command again. The
  // retry has to come after the registration.
  EXPECT_EQ(std::vector<std::string>(journal.end() - 3, journal.end()),
            (std::vector<std::string>{"Drop", "RegisterForChangeResourceNotification?endPointType=1", "Drop"}));
  // The notification side registers again as well, which is counted apart from the commands.
  EXPECT_TRUE(fake.WaitForRegistrations(2, kLong));
  EXPECT_TRUE(client->IsConnected());
}

TEST(SynchronizerClient, SilentSynchronizerEndsTheCommandWithoutNestedReconnects) {
  FakeSynchronizer fake;
  SynchronizerSettings settings = FastSettings();
  // The client waits out this time for each of the three unanswered commands, so the test takes
  // about 3 x 300 ms.
  settings.command_timeout_ms = 300;
  Client client(fake, settings);
  ASSERT_TRUE(client->WaitForConnectRuns(kLong));
  ASSERT_TRUE(fake.WaitForCommands("RegisterForChangeResourceNotification", 1, kLong));
  // Taken after the first registration has arrived, so what follows in the journal belongs to the
  // silent phase.
  const size_t before = fake.Journal().size();
  fake.SetHandler([](const std::string&) { return std::nullopt; });
  EXPECT_TRUE(client->SendCommand("Mute", {}).empty());
  // The command, then one registration per reconnect; a registration that
  // fails inside a reconnect does not reconnect again, and closes the
  // channel so its late reply cannot answer the retry.
  const std::vector<std::string> journal = fake.Journal();
  const std::string registration = "RegisterForChangeResourceNotification?endPointType=1";
  // "Mute" is there once: a command is repeated after a registration that was answered, and here
  // none is. After two tries the caller gets an empty reply.
  EXPECT_EQ(std::vector<std::string>(journal.begin() + before, journal.end()),
            (std::vector<std::string>{"Mute", registration, registration}));
}

TEST(SynchronizerClient, BlockUploadNotificationsFinishOnceAndReportProgress) {
  FakeSynchronizer fake;
  // The jobs are known already: "a.pdf" is resource 5, "b.pdf" 6.
  std::atomic<int> next_id{5};
  fake.SetHandler([&](const std::string& command) -> std::optional<std::string> {
    if (command.rfind("CreateRootResource", 0) == 0) return std::string("OK?id=1");
    // An id in this reply means the job exists, so no AddResource follows. The jobs are built one
    // after the other, which gives 5 to the first and 6 to the second.
    if (command.rfind("GetId", 0) == 0) return "OK?id=" + std::to_string(next_id++);
    return std::string("OK?");
  });
  HostLog log, throwing;  // outlive the client, whose threads call them
  Client client(fake);
  ASSERT_TRUE(client->WaitForConnectRuns(kLong));
  ASSERT_TRUE(fake.WaitForRegistrations(1, kLong));
  client->QueueBlockUpload(Upload("a.pdf"), &OnCompletion, &OnProgress, &log);
  client->QueueBlockUpload(Upload("b.pdf"), &Throwing, nullptr, &throwing);
  // A notification finds its job by resource id, so both jobs must be fully set up before any is
  // sent.
  ASSERT_TRUE(fake.WaitForCommands("SetState", 2, kLong));
  ASSERT_EQ(Peer::PendingUploads(*client.client).size(), 2u);

  // Runs on the notification thread: a command from there is refused at once.
  std::atomic<bool> refused{false};
  // Assigned before the first notification, so no callback can read it while it is being written.
  log.on_completion = [&](uint32_t) { refused = client->SendCommand("FromNotificationThread", {}).empty(); };
  fake.Notify("N?type=2&resourceID=5&progress=40");
  fake.Notify("N?type=0&resourceID=99");                // unknown job
  fake.Notify("N?resourceID=5&jsonresponse=%7B%7D");    // no type
  fake.Notify("N?type=0&jsonresponse=%7B%7D");          // no resource id
  // Decodes to {"asset_id":"A1"}, and the host gets the "A1" as its detail. The notifications
  // above it that lack a known job, a type or an id come first, so a wrong reaction to them would
  // already be in the log.
  fake.Notify("N?type=0&resourceID=5&jsonresponse=%7B%22asset_id%22%3A%22A1%22%7D");
  fake.Notify("N?type=0&resourceID=5&jsonresponse=%7B%7D");  // finished already
  // Sent last on purpose: once its callback has run, the repeated completion before it has been
  // dealt with too.
  fake.Notify("N?type=3&resourceID=6");
  ASSERT_TRUE(log.WaitFor(2));
  // This also makes `refused` ready to read. The log wakes waiters before on_completion runs, but
  // the same thread reaches this callback after that one has returned.
  ASSERT_TRUE(throwing.WaitFor(1));
  const std::vector<HostLog::Call> calls = log.Calls();
  // One progress and one completion: the ignored and repeated notifications added nothing.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "progress");
  EXPECT_EQ(calls[0].code, 40u);
  EXPECT_EQ(calls[0].path, "/mail/a.pdf");
  EXPECT_EQ(calls[0].name, "a.pdf");
  EXPECT_EQ(calls[1].kind, "completion");
  EXPECT_EQ(calls[1].code, 12u);
  EXPECT_EQ(calls[1].detail, "A1");
  EXPECT_TRUE(refused);
  for (const std::string& command : fake.Journal()) EXPECT_NE(command, "FromNotificationThread");
  // Checked while the throwing callback may still be unwinding, so the record has to be removed
  // before the host is called.
  EXPECT_TRUE(Peer::PendingUploads(*client.client).empty());  // the throwing one finished too
  EXPECT_TRUE(client->IsConnected());                         // and the receiver goes on
}

// A raw parameter of a command text, percent-decoded once.
std::string Decoded(const std::string& command, const std::string& key) {
  const std::string raw = Param(command, key);
  const UrlDecodedValue value = UrlDecodeAlloc(raw.data(), raw.size());
  // Copied into a string because the view points into `value`, which ends with this function. Text
  // that cannot be decoded gives "", like a missing key.
  return value ? std::string(value.view()) : std::string();
}

// Keeps the journal's order, and an empty prefix takes every command. Use "AddResource?" with its
// question mark where needed, since "AddResource" alone also matches "AddResourceOperation".
std::vector<std::string> After(const std::vector<std::string>& journal, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& command : journal) {
    if (command.rfind(prefix, 0) == 0) out.push_back(command);
  }
  return out;
}

// A command without parameters has no '?', so find() gives npos and the whole text is returned.
std::string Name(const std::string& command) { return command.substr(0, command.find('?')); }

// Uploads answered by a script of replies by command name; the monitors
// sleep for the whole test.
struct JobScript {
  // The handler is called on the synchronizer's side while a test may be swapping the replies.
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> replies;  // taken in order; the last one stays
  std::atomic<int> next_id{10};

  // The handler holds a pointer to this script, which must therefore stay alive for as long as
  // commands can arrive.
  FakeSynchronizer::Handler Handler() {
    return [this](const std::string& command) -> std::optional<std::string> {
      const std::string name = Name(command);
      std::lock_guard<std::mutex> lock(mutex);
      auto it = replies.find(name);
      if (it != replies.end() && !it->second.empty()) {
        const std::string reply = it->second.front();
        // With replies A and B, the answers are A, B, B and so on. A list with one entry gives a
        // fixed answer.
        if (it->second.size() > 1) it->second.erase(it->second.begin());
        return reply;
      }
      if (name == "CreateRootResource") return std::string("CreateRootResource?status=OK&id=1");
      // By default the job is unknown, so each upload goes on to AddResource and gets the next id:
      // 10, then 11.
      if (name == "GetId") return std::string("GetId?status=NOT_FOUND");
      if (name == "AddResource") return "AddResource?status=OK&id=" + std::to_string(next_id++);
      return name + "?status=OK";
    };
  }
};

SynchronizerSettings SleepingMonitors() {
  SynchronizerSettings s = FastSettings();
  // Ten minutes, far longer than a test runs, so no polling command mixes with the upload commands
  // in the journal.
  s.block_upload_first_poll_ms = 600000;
  return s;
}

TEST(SynchronizerClient, BlockUploadJobsAreBuiltInOrderWithTheirOperation) {
  FakeSynchronizer fake;
  JobScript script;
  fake.SetHandler(script.Handler());
  HostLog log;
  Client client(fake, SleepingMonitors());
  ASSERT_TRUE(client->WaitForConnectRuns(kLong));
  ASSERT_TRUE(fake.WaitForCommands("RegisterForChangeResourceNotification", 1, kLong));
  UploadRequest first = Upload("a:b.pdf");
  // The colons, backslashes and the space in the folder id are there to show where values are
  // encoded and how often.
  first.file_path = "C:\\mail\\a:b.pdf";
  first.parent_folder_id = "folder 1";
  client->QueueBlockUpload(first, &OnCompletion, &OnProgress, &log);
  client->QueueBlockUpload(Upload("second.pdf"), &OnCompletion, &OnProgress, &log);
  // SetState is the last command of a job, so after two of them both sequences are complete in the
  // journal.
  ASSERT_TRUE(fake.WaitForCommands("SetState", 2, kLong));

  const std::vector<std::string> journal = After(fake.Journal(), "");
  std::vector<std::string> names;
  for (const std::string& command : journal) {
    // Registrations can come at any time and say nothing about the order of the uploads.
    if (Name(command) != "RegisterForChangeResourceNotification") names.push_back(Name(command));
  }
  const std::vector<std::string> one_job = {"CreateRootResource", "GetId", "AddResource", "AddParentResource",
                                            "AddResourceOperation", "SetState"};
  std::vector<std::string> both = one_job;
  both.insert(both.end(), one_job.begin(), one_job.end());
  EXPECT_EQ(names, both) << "the second job starts once the first's SetState is answered";

  const std::vector<std::string> pending = Peer::PendingUploads(*client.client);
  ASSERT_EQ(pending.size(), 2u);
  const std::string add = After(journal, "AddResource?")[0];
  // The url ends in the job's UUID, whose text form is 36 characters: 32 digits and 4 hyphens.
  const std::string uuid = Decoded(add, "url").substr(Decoded(add, "url").size() - 36);
  // The same UUID keys the client's record, which ties the resource on the synchronizer's side to
  // the upload waiting here.
  EXPECT_NE(std::find(pending.begin(), pending.end(), uuid), pending.end());
  EXPECT_EQ(Decoded(add, "url"),
            "https://BlockUploadJob/com.brevant.folinar.Orvia/Resource/Sync/urn://BlockUploadJob/C:\\mail\\a:b.pdf" +
                uuid);
  EXPECT_EQ(Param(add, "parent"), "1");
  EXPECT_EQ(Param(add, "state"), "suspend");
  EXPECT_EQ(Param(add, "flags"), "40000");
  EXPECT_EQ(Decoded(After(journal, "CreateRootResource")[0], "urn"), "urn://BlockUploadJob/");
  const std::string parent = After(journal, "AddParentResource")[0];
  EXPECT_EQ(Param(parent, "parent"), "1");
  // The first id the script hands out, passed on from the AddResource reply. The parent 1 comes
  // from CreateRootResource in the same way.
  EXPECT_EQ(Param(parent, "id"), "10");

  const std::string operation = After(journal, "AddResourceOperation")[0];
  // Encoded twice on the wire: the synchronizer decodes the handle itself.
  EXPECT_EQ(Param(operation, "req_handle"), "C%253A%255Cmail%255Ca%253Ab.pdf");
  EXPECT_EQ(Param(operation, "req_filename"), "a%253Ab.pdf");
  const std::map<std::string, std::string> plain = {
      {"id", "10"},
      {"rid", "10"},
      {"req_order", "0"},
      {"req_flags", "1"},
      {"req_parent_id", "folder 1"},
      {"req_client_id", std::to_string(getpid())},
      {"resp_params", "[id]"},
      {"reg_callback", "UploadToZDChainedOp"},
      {"operation_identifier", "BlockUploadJob"},
      {"req_deleteFileAfterOp", "TRUE"},
  };
  for (const auto& [key, value] : plain) EXPECT_EQ(Decoded(operation, key), value) << key;
  // Not signed in: no token; a new asset: no asset id.
  for (const char* absent : {"req_accessToken=", "req_assetId=", "req_assetIdIsNotAssetUri="}) {
    EXPECT_EQ(operation.find(absent), std::string::npos) << absent;
  }
  const std::string state = After(journal, "SetState")[0];
  EXPECT_EQ(Param(state, "id"), "10");
  EXPECT_EQ(Param(state, "state"), "operate");
  EXPECT_EQ(Param(After(journal, "SetState")[1], "id"), "11");
  // Both jobs have been started but not finished, so the host has heard nothing yet.
  EXPECT_TRUE(log.Calls().empty());
}

TEST(SynchronizerClient, BlockUploadIdsAssetsAndThePolicy) {
  FakeSynchronizer fake;
  JobScript script;
  fake.SetHandler(script.Handler());
  HostLog log;
  Client client(fake, SleepingMonitors());
  ASSERT_TRUE(client->WaitForConnectRuns(kLong));
  ASSERT_TRUE(fake.WaitForCommands("RegisterForChangeResourceNotification", 1, kLong));

  // Replies whose id is no whole number leave the job without a resource.
  struct Case {
    const char* command;
    const char* reply;
  };
  // The ids are, in turn, no number, a number with a letter behind it, absent, negative, above the
  // 32-bit limit of 4294967295, and empty. The first three rows stop at the root, the last three
  // at the resource.
  const Case no_id[] = {
      {"CreateRootResource", "CreateRootResource?status=OK&id=abc"},
      {"CreateRootResource", "CreateRootResource?status=OK&id=7x"},
      {"CreateRootResource", "CreateRootResource?status=ERROR"},
      {"AddResource", "AddResource?status=OK&id=-3"},
      {"AddResource", "AddResource?status=OK&id=99999999999"},
      {"AddResource", "AddResource?status=OK&id="},
  };
  size_t finished = 0;
  for (const Case& c : no_id) {
    SCOPED_TRACE(c.reply);
    {
      std::lock_guard<std::mutex> lock(script.mutex);
      // Just the named command gets the bad reply. The others fall back to the defaults, so the
      // job gets as far as the step under test.
      script.replies = {{c.command, {c.reply}}};
    }
    client->QueueBlockUpload(Upload("none.pdf"), &OnCompletion, nullptr, &log);
    // Each job ends before the next row changes the script, so a reply cannot reach the wrong job.
    ASSERT_TRUE(log.WaitFor(++finished));
    EXPECT_EQ(log.Calls().back().code, 17u);
    EXPECT_EQ(log.Calls().back().detail, "");
    std::lock_guard<std::mutex> lock(script.mutex);
    script.replies.clear();
  }
  // A job without an id is given up before any operation is attached to it.
  EXPECT_TRUE(After(fake.Journal(), "AddResourceOperation").empty());

  // A job the synchronizer knows already is not added again; an asset id
  // goes with the policy's word when the policy allows the instant link.
  const std::u16string policy = u"SOFTWARE\\Policies\\Brevant\\Brevant Folinar\\ZD\\FeatureLockDown";
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    script.replies = {{"GetId", {"GetId?status=OK&id=7"}}};
  }
  UploadRequest replacing = Upload("reserved.pdf");
  replacing.asset_id = "asset-9";
  client->QueueBlockUpload(replacing, &OnCompletion, nullptr, &log);
  // The first job must have read the policy before the value is written below, or both operations
  // would come out alike.
  ASSERT_TRUE(fake.WaitForCommands("SetState", 1, kLong));
  nimbrel::test::SetDword(win::HKEY_LOCAL_MACHINE, policy, u"bNimbrelInstantLink", 0);
  client->QueueBlockUpload(replacing, &OnCompletion, nullptr, &log);
  ASSERT_TRUE(fake.WaitForCommands("SetState", 2, kLong));
  // Removed after the second job is through, and removed at all because later tests would
  // otherwise find the value.
  nimbrel::test::DeleteValue(win::HKEY_LOCAL_MACHINE, policy, u"bNimbrelInstantLink");

  const std::vector<std::string> journal = fake.Journal();
  // 6 - 3 = 3. The rows that fail at the root do not get this far, and the two later jobs skip the
  // step because GetId already gave them 7.
  EXPECT_TRUE(After(journal, "AddResource?").size() == std::size(no_id) - 3) << "only the failing AddResource cases";
  const std::vector<std::string> operations = After(journal, "AddResourceOperation");
  ASSERT_EQ(operations.size(), 2u);
  EXPECT_EQ(Param(operations[0], "id"), "7");
  EXPECT_EQ(Param(operations[0], "req_assetId"), "asset-9");
  EXPECT_EQ(Param(operations[0], "req_assetIdIsNotAssetUri"), "TRUE");
  EXPECT_EQ(Param(operations[1], "req_assetId"), "asset-9");
  EXPECT_EQ(operations[1].find("req_assetIdIsNotAssetUri"), std::string::npos);
  EXPECT_EQ(log.Calls().size(), std::size(no_id));  // the two jobs still run
}

TEST(SynchronizerClient, NeverConnectedFailsWaitingUploadsWith13) {
  HostLog log;  // outlives the client, whose threads call it
  // Nothing serves these names and no synchronizer can be started.
  Client client(nimbrel::test::FreshChannelName("Commands"), nimbrel::test::FreshChannelName("Notification"));
  // Lets the test tell a callback stuck in its second QueueBlockUpload() from a completion that
  // did not come at all.
  std::promise<void> queued_again;
  std::atomic<int> completions{0};
  log.on_completion = [&](uint32_t) {
    // The host queues again from its callback: no client lock is held here.
    if (completions++ == 0) {
      client->QueueBlockUpload(Upload("again.pdf"), &OnCompletion, nullptr, &log);
      queued_again.set_value();
    }
  };
  client->QueueBlockUpload(Upload("a.pdf"), &OnCompletion, nullptr, &log);
  // If the client held a lock during the callback that queueing also needs, the callback would
  // hang and this wait would run out.
  ASSERT_EQ(queued_again.get_future().wait_for(std::chrono::milliseconds(kLong)), std::future_status::ready);
  ASSERT_TRUE(log.WaitFor(2));
  const std::vector<HostLog::Call> calls = log.Calls();
  EXPECT_EQ(calls[0].code, 13u);
  EXPECT_EQ(calls[0].name, "a.pdf");
  EXPECT_EQ(calls[1].code, 13u);
  EXPECT_EQ(calls[1].name, "again.pdf");
  EXPECT_TRUE(client->IsUnavailable());
  EXPECT_FALSE(client->HasConnectedOnce());
}

TEST(SynchronizerClient, MigrationSignalClearsTheCache) {
  FakeSynchronizer fake;
  Client client(fake);
  const uint32_t forbidden = 403, ok = 200;
  // The client is not handed these calls. It learns of them through the data manager, which the
  // whole process shares.
  COrviaDataManager::GetInstance()->OnMigrationInfo(&ok, "completed;x");
  COrviaDataManager::GetInstance()->OnMigrationInfo(&forbidden, "COMPLETED;to=eu");
  // Sent once the client has connected, whichever comes first.
  EXPECT_TRUE(fake.WaitForCommands("ClearCacheForZDAPI", 1, kLong));
}

TEST(SynchronizerClient, LaunchStartsOnlyARegularExecutableInAnAbsoluteFolder) {
  namespace fs = std::filesystem;
  const std::u16string app_paths = u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Folinar.exe";
  const fs::path root = nimbrel::test::MakeTempDir("launch");
  // Each folder but the good one has a single defect. The quoted one gets a working program, so
  // that the quote alone can be the reason for a refusal.
  for (const char* folder : {"good", "plain", "dir", "quo\"te"}) fs::create_directories(root / folder);
  fs::copy_file("/bin/true", root / "good" / "BrevantQuillSync.exe");  // ignores its "-c"
  std::ofstream(root / "plain" / "BrevantQuillSync.exe") << "#!/bin/sh\n";
  // Readable but without the execute bit, so finding the file is not enough.
  chmod((root / "plain" / "BrevantQuillSync.exe").c_str(), 0644);
  fs::create_directories(root / "dir" / "BrevantQuillSync.exe");
  fs::copy_file("/bin/true", root / "quo\"te" / "BrevantQuillSync.exe");

  Client client(nimbrel::test::FreshChannelName("Commands"), nimbrel::test::FreshChannelName("Notification"));
  // Waiting for the client's own connect run keeps its launches out of the table below, where they
  // could pick up a row's folder.
  ASSERT_FALSE(client->WaitForConnectRuns(kLong));  // its own launches were refused: no App Paths entry
  struct Case {
    const char* what;
    std::string folder;  // empty: no value
    bool started;
  };
  const Case cases[] = {
      {"no App Paths value", "", false},
      {"a relative folder", "good", false},
      {"a folder holding a quote", (root / "quo\"te").string(), false},
      {"no synchronizer there", root.string(), false},
      {"not executable", (root / "plain").string(), false},
      {"a folder of the program's name", (root / "dir").string(), false},
      {"without a separator", (root / "good").string(), true},
      {"with a separator", (root / "good").string() + "/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The value stays in the registry from row to row, so each row sets or deletes it first.
    if (c.folder.empty()) {
      nimbrel::test::DeleteValue(win::HKEY_LOCAL_MACHINE, app_paths, u"Path");
    } else {
      nimbrel::test::SetText(win::HKEY_LOCAL_MACHINE, app_paths, u"Path", nimbrel::text::Utf8ToUtf16(c.folder));
    }
    // True means that the program was started. It exits at once and serves no pipe, so no
    // connection is expected.
    EXPECT_EQ(client->LaunchSynchronizer(), c.started);
  }
  // The last row left a working folder behind, which clients in later tests would launch from.
  nimbrel::test::DeleteValue(win::HKEY_LOCAL_MACHINE, app_paths, u"Path");
}

TEST(SynchronizerClient, ShutdownStopsEverything) {
  FakeSynchronizer fake;
  Client client(fake);
  ASSERT_TRUE(client->WaitForConnectRuns(kLong));
  client->Shutdown();
  EXPECT_FALSE(client->IsConnected());
  EXPECT_TRUE(client->SendCommand("After", {}).empty());
  HostLog log;
  // The log is younger than the client and is destroyed before it. That works because the upload
  // is answered during this call and is not kept for a thread to finish.
  client->QueueBlockUpload(Upload("late.pdf"), &OnCompletion, nullptr, &log);
  ASSERT_EQ(log.Calls().size(), 1u);  // at once, on this thread
  EXPECT_EQ(log.Calls()[0].code, 13u);
  // The empty reply above could also come from a failed exchange; the journal shows that the
  // command was not sent at all.
  for (const std::string& command : fake.Journal()) EXPECT_NE(command, "After");
}

}  // namespace
