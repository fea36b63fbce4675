// The client against the real synchronizer stand-in, which the client
// itself launches from the App Paths folder: launch, relaunch after a
// crash, the host application that forbids a relaunch, a synchronizer that
// never serves, and the cache clear after a migration signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "identity/COrviaDataManager.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/text/utf.h"
#include "platform/user/user.h"
#include "synchronizer/client/CSynchronizerClient.h"
#include "synchronizer/names/ChannelNames.h"
#include "tests/support/RegistryTestUtil.h"
#include "tests/support/TestEnvironment.h"
#include "tests/synchronizer/support/StandinSynchronizer.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
constexpr uint32_t kLong = 30000;  // deadlines that only a broken client reaches
constexpr char16_t kAppPaths[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Folinar.exe";

SynchronizerSettings StandinSettings() { return nimbrel::test::StandinClientSettings(); }

bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Until it is reaped: only then have all its threads, and the pipes they
// served, surely gone.
bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = nimbrel::test::MakeTempDir("connect");
    fs::create_directories(dir_ / "journal");
    WriteControl(json::object());
    setenv("NIMBREL_SYNC_JOURNAL", (dir_ / "journal").c_str(), 1);
    setenv("NIMBREL_SYNC_CONTROL", (dir_ / "control.json").c_str(), 1);
    setenv("NIMBREL_SYNC_EXIT_WITH_PARENT", "1", 1);
    nimbrel::test::SetText(win::HKEY_LOCAL_MACHINE, kAppPaths, u"Path",
                           nimbrel::text::Utf8ToUtf16(nimbrel::test::BuildBinDir().string()));
    standin_ = (nimbrel::test::BuildBinDir() / "BrevantQuillSync.exe").string();
  }

  void TearDown() override {
    win::testing::SetPipeFaultHook({});
    for (auto& client : clients_) client->Shutdown();
    clients_.clear();
    if (host_ != nullptr) {
      win::TerminateProcess(host_, 1);
      win::WaitForSingleObject(host_, kLong);
      win::CloseHandle(host_);
    }
    // Every stand-in this test made ends before the next test starts one.
    EndStandins();
  }

  CSynchronizerClient* NewClient() {
    clients_.push_back(
        CSynchronizerClient::Create(GetCommandsChannelName(), GetNotificationChannelName(), StandinSettings()));
    return clients_.back().get();
  }

  void WriteControl(const json& script) {
    std::ofstream(dir_ / "control.tmp") << script.dump();
    fs::rename(dir_ / "control.tmp", dir_ / "control.json");
  }

  std::vector<json> Events(const std::string& event) const {
    std::vector<json> out;
    std::ifstream in(dir_ / "journal" / "journal.jsonl");
    for (std::string line; std::getline(in, line);) {
      json entry = json::parse(line, nullptr, false);
      if (!entry.is_discarded() && entry["event"] == event) out.push_back(entry);
    }
    return out;
  }

  // The command names the stand-in with process `pid` received, in order.
  std::vector<std::string> Commands(pid_t pid) const {
    std::vector<std::string> names;
    for (const json& e : Events("command")) {
      if (e["pid"] == pid) names.push_back(e["command"]);
    }
    return names;
  }

  // The stand-ins this process started that still run, also those that
  // have not journaled their start yet (a launch may still be on its way);
  // never those of other test programs running at the same time.
  std::vector<pid_t> StandinPids() const {
    std::vector<pid_t> pids;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code unreadable;
      if (fs::read_symlink(it->path() / "exe", unreadable) != fs::path(standin_)) continue;
      std::ifstream in(it->path() / "stat");
      const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // "pid (name) state ppid ...": the parent after the last ")".
      std::istringstream fields(stat.substr(std::min(stat.rfind(')') + 1, stat.size())));
      std::string state;
      pid_t parent = 0;
      if (fields >> state >> parent && parent == getpid()) pids.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return pids;
  }

  // Kills them and waits until each has ended, so none still holds the
  // pipe names.
  void EndStandins() {
    for (pid_t pid : StandinPids()) {
      kill(pid, SIGKILL);
      EXPECT_TRUE(Eventually([pid] { return !Alive(pid); }));
    }
  }

  bool WaitForStarts(size_t count) {
    return Eventually([&] { return Events("start").size() >= count; });
  }

  bool WaitForRegistration(pid_t pid) {
    return Eventually([&] {
      bool registered = false;
      for (const json& e : Events("register")) registered = registered || e["pid"] == pid;
      const std::vector<std::string> commands = Commands(pid);
      return registered && std::count(commands.begin(), commands.end(), "RegisterForChangeResourceNotification") > 0;
    });
  }

  void StartHostApplication() {
    std::u16string line = u"\"" + nimbrel::text::Utf8ToUtf16((nimbrel::test::BuildBinDir() / "Folinar.exe").string()) + u"\"";
    win::STARTUPINFOW startup{sizeof(win::STARTUPINFOW)};
    win::PROCESS_INFORMATION info{};
    ASSERT_TRUE(win::CreateProcessW(nullptr, line.data(), nullptr, nullptr, false, 0, nullptr, nullptr, &startup, &info));
    win::CloseHandle(info.hThread);
    host_ = info.hProcess;
  }

  fs::path dir_;
  std::string standin_;
  std::vector<std::shared_ptr<CSynchronizerClient>> clients_;
  win::HANDLE host_ = nullptr;
  // What the clients' callbacks use, kept until the clients are shut down.
  std::vector<std::shared_ptr<void>> keep_;
};

TEST_F(ConnectTest, NotRunningIsLaunchedAndRegistered) {
  CSynchronizerClient* client = NewClient();
  ASSERT_TRUE(client->WaitForConnectRuns(kLong));
  ASSERT_TRUE(WaitForStarts(1));
  const json start = Events("start")[0];
  EXPECT_EQ(start["commands"], client->GetCommandsChannelName());
  EXPECT_EQ(start["notification"], client->GetNotificationChannelName());
  EXPECT_TRUE(WaitForRegistration(start["pid"]));
  EXPECT_EQ(client->SendCommand("CreateRootResource", {{"urn", "urn://BlockUploadJob/"}}),
            (CommandReply{{"status", "OK"}, {"id", "1"}}));
}

TEST_F(ConnectTest, CrashedWithAStaleSocketIsLaunchedAgainAndRegisteredAgain) {
  // The first stand-in dies at its third command, leaving its sockets.
  WriteControl({{"exit_at_command", 3}});
  // A reconnect may still reach the dying synchronizer's listening socket
  // (it closes during the exit); that attempt then fails too, so this case
  // allows the command a third attempt.
  SynchronizerSettings settings = StandinSettings();
  settings.command_attempts = 3;
  clients_.push_back(CSynchronizerClient::Create(GetCommandsChannelName(), GetNotificationChannelName(), settings));
  CSynchronizerClient* client = clients_.back().get();
  ASSERT_TRUE(client->WaitForConnectRuns(kLong));
  ASSERT_TRUE(WaitForStarts(1));
  const pid_t first = Events("start")[0]["pid"];
  ASSERT_TRUE(WaitForRegistration(first));
  EXPECT_EQ(client->SendCommand("ClearCacheForZDAPI", {}), (CommandReply{{"status", "OK"}}));

  // Its crash fails the exchange; the reconnect finds the stale socket, so
  // the synchronizer is started again, registered again, and the command
  // is answered by the new one.
  const CommandReply reply = client->SendCommand("CreateRootResource", {{"urn", "urn://BlockUploadJob/"}});
  EXPECT_EQ(reply, (CommandReply{{"status", "OK"}, {"id", "1"}}));
  ASSERT_EQ(Events("start").size(), 2u);
  const pid_t second = Events("start")[1]["pid"];
  EXPECT_NE(first, second);
  EXPECT_TRUE(Eventually([&] { return !Alive(first); })) << "reaped in the background";
  const std::vector<std::string> commands = Commands(second);
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front(), "RegisterForChangeResourceNotification");
  EXPECT_EQ(commands.back(), "CreateRootResource");
  EXPECT_TRUE(WaitForRegistration(second));
}

TEST_F(ConnectTest, RelaunchEndsOnlyTheVerifiedSynchronizerAndNeverWhileTheHostRuns) {
  CSynchronizerClient* client = NewClient();
  ASSERT_TRUE(client->WaitForConnectRuns(kLong));
  ASSERT_TRUE(WaitForStarts(1));
  const pid_t first = Events("start")[0]["pid"];
  ASSERT_TRUE(Eventually([] { return win::FindWindowW(u"BrevantQuillSynchronizerNotification", nullptr) != nullptr; }));

  // Opens fail otherwise than by a missing pipe: a relaunch is wanted, but
  // the host application runs, so nothing is ended.
  StartHostApplication();
  win::testing::SetPipeFaultHook([](std::string_view call, std::u16string_view) {
    return call == "CreateFileW" ? win::ERROR_ACCESS_DENIED : 0u;
  });
  SynchronizerSettings quick = StandinSettings();
  quick.connect_attempts = 3;
  clients_.push_back(CSynchronizerClient::Create(GetCommandsChannelName(), GetNotificationChannelName(), quick));
  EXPECT_FALSE(clients_.back()->WaitForConnectRuns(kLong));
  EXPECT_TRUE(clients_.back()->IsUnavailable());
  EXPECT_TRUE(Alive(first));
  EXPECT_EQ(Events("start").size(), 1u);

  // The host has gone: the verified synchronizer is ended and started again;
  // the next attempt opens the new one.
  win::TerminateProcess(host_, 1);
  win::WaitForSingleObject(host_, kLong);
  std::atomic<int> refusals{1};
  win::testing::SetPipeFaultHook([&](std::string_view call, std::u16string_view) {
    return call == "CreateFileW" && refusals.fetch_sub(1) > 0 ? win::ERROR_ACCESS_DENIED : 0u;
  });
  CSynchronizerClient* relaunching = NewClient();
  EXPECT_TRUE(relaunching->WaitForConnectRuns(kLong));
  EXPECT_TRUE(Eventually([&] { return !Alive(first); }));
  ASSERT_EQ(Events("start").size(), 2u);
  EXPECT_TRUE(WaitForRegistration(Events("start")[1]["pid"]));
  win::testing::SetPipeFaultHook({});

  // A synchronizer window of another program (here a copy of the
  // synchronizer outside the install folder) is never ended.
  EndStandins();
  const fs::path copy = dir_ / "elsewhere" / "BrevantQuillSync.exe";
  fs::create_directories(copy.parent_path());
  fs::copy_file(standin_, copy);
  std::u16string line = u"\"" + nimbrel::text::Utf8ToUtf16(copy.string()) + u"\" -c";
  win::STARTUPINFOW startup{sizeof(win::STARTUPINFOW)};
  win::PROCESS_INFORMATION other{};
  ASSERT_TRUE(win::CreateProcessW(nullptr, line.data(), nullptr, nullptr, false, 0, nullptr, nullptr, &startup, &other));
  win::CloseHandle(other.hThread);
  ASSERT_TRUE(Eventually([] { return win::FindWindowW(u"BrevantQuillSynchronizerNotification", nullptr) != nullptr; }));
  EXPECT_FALSE(relaunching->RelaunchSynchronizer());
  EXPECT_EQ(win::WaitForSingleObject(other.hProcess, 0), win::WAIT_TIMEOUT);  // still running
  win::TerminateProcess(other.hProcess, 1);
  win::WaitForSingleObject(other.hProcess, kLong);
  win::CloseHandle(other.hProcess);
}

TEST_F(ConnectTest, NeverServingFailsWaitingUploadsWith13) {
  WriteControl({{"pipes", false}});
  SynchronizerSettings settings = StandinSettings();
  settings.connect_attempts = 3;
  settings.launch_wait_ms = 100;
  clients_.push_back(CSynchronizerClient::Create(GetCommandsChannelName(), GetNotificationChannelName(), settings));
  CSynchronizerClient* client = clients_.back().get();

  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<uint32_t, std::string>> completions;
    CSynchronizerClient* client = nullptr;
    std::promise<void> queued_again;
  };
  auto shared_log = std::make_shared<Log>();
  keep_.push_back(shared_log);
  Log& log = *shared_log;
  log.client = client;
  auto completion = [](uint32_t code, std::u16string, std::u16string name, void* context, std::u16string) {
    auto* log = static_cast<Log*>(context);
    bool first;
    {
      std::lock_guard<std::mutex> lock(log->mutex);
      first = log->completions.empty();
      log->completions.emplace_back(code, nimbrel::text::Utf16ToUtf8(name));
      log->changed.notify_all();
    }
    if (!first) return;
    // Queued from inside the completion: it must return while the client
    // is still failing, and its upload must not be lost.
    UploadRequest again;
    again.file_path = "/mail/again.pdf";
    again.file_name = "again.pdf";
    log->client->QueueBlockUpload(again, +[](uint32_t code, std::u16string, std::u16string name, void* context,
                                             std::u16string) {
      auto* log = static_cast<Log*>(context);
      std::lock_guard<std::mutex> lock(log->mutex);
      log->completions.emplace_back(code, nimbrel::text::Utf16ToUtf8(name));
      log->changed.notify_all();
    }, nullptr, log);
    log->queued_again.set_value();
  };
  std::future<void> queued_again = log.queued_again.get_future();
  UploadRequest upload;
  upload.file_path = "/mail/a.pdf";
  upload.file_name = "a.pdf";
  client->QueueBlockUpload(upload, completion, nullptr, &log);
  ASSERT_EQ(queued_again.wait_for(std::chrono::milliseconds(kLong)), std::future_status::ready);
  std::unique_lock<std::mutex> lock(log.mutex);
  ASSERT_TRUE(log.changed.wait_for(lock, std::chrono::milliseconds(kLong), [&] { return log.completions.size() == 2; }));
  EXPECT_EQ(log.completions[0], (std::pair<uint32_t, std::string>{13, "a.pdf"}));
  EXPECT_EQ(log.completions[1], (std::pair<uint32_t, std::string>{13, "again.pdf"}));
  EXPECT_TRUE(client->IsUnavailable());
  EXPECT_FALSE(client->HasConnectedOnce());
  // Each failing run launched one synchronizer (the pipes never came).
  EXPECT_GE(Events("no_pipes").size(), 1u);
}

TEST_F(ConnectTest, MigrationSignalClearsTheSynchronizerCache) {
  CSynchronizerClient* client = NewClient();
  const uint32_t forbidden = 403;
  COrviaDataManager::GetInstance()->OnMigrationInfo(&forbidden, "completed; moved");
  ASSERT_TRUE(Eventually([&] { return !Events("cache_cleared").empty(); }));
  ASSERT_TRUE(client->WaitForConnectRuns(kLong));
  const pid_t pid = Events("start")[0]["pid"];
  const std::vector<std::string> commands = Commands(pid);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "ClearCacheForZDAPI"), 1);
}

}  // namespace
