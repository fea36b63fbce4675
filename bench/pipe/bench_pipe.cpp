// Synchronizer pipe figures against the synchronizer stand-in (journal off):
// - a command round trip through the client's commands channel (CCommands:
//   the frame's seven records out, the reply's seven back, the text built
//   and parsed), beside a bare SOCK_SEQPACKET ping-pong of the same seven
//   records each way with an echo process (a process of its own, as the
//   stand-in is), interleaved and repeated; the ratio is the median of the
//   rounds' ratios, with their spread (goal: ratio <= 2.0);
// - the connect time from a stopped synchronizer: the client launches it
//   and waits for its first reply, with the launch wait the client uses
//   and with a short one that shows the stand-in's own start.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchRoot.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"
#include "platform/user/user.h"
#include "synchronizer/client/CSynchronizerClient.h"
#include "synchronizer/names/ChannelNames.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
constexpr int kCommandsPerRound = 250;
const char kUrl[] = "https://BlockUploadJob/com.brevant.folinar.Orvia/Resource/Sync/urn://BlockUploadJob//mail/a.pdf";

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

bool SetAppPath(const std::string& folder) {
  win::HKEY key = nullptr;
  if (win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE,
                           u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Folinar.exe", 0, nullptr, 0,
                           win::KEY_ALL_ACCESS, nullptr, &key, nullptr) != win::ERROR_SUCCESS) {
    return false;
  }
  const std::u16string value = nimbrel::text::Utf8ToUtf16(folder);
  const bool ok = win::RegSetValueExW(key, u"Path", 0, win::REG_SZ, reinterpret_cast<const uint8_t*>(value.c_str()),
                                      static_cast<uint32_t>((value.size() + 1) * sizeof(char16_t))) ==
                  win::ERROR_SUCCESS;
  win::RegCloseKey(key);
  return ok;
}

// The process that announced the synchronizer's window, ended (the client
// verified nothing here: the bench started it through the client).
void StopSynchronizer() {
  for (;;) {
    win::HWND window = win::FindWindowW(u"BrevantQuillSynchronizerNotification", nullptr);
    if (window == nullptr || !win::EndTask(window, false, true)) return;
  }
}

// One frame's records, as the client writes them: six words and the text.
void SendRecords(int fd, const std::string& text) {
  const uint32_t words[6] = {0xFFFE00FF, 0x11000, 0, 1, 2, static_cast<uint32_t>(text.size())};
  for (uint32_t w : words) send(fd, &w, 4, 0);
  send(fd, text.data(), text.size(), 0);
}

bool ReceiveRecords(int fd, std::vector<char>& buffer) {
  for (int i = 0; i < 7; ++i) {
    if (recv(fd, buffer.data(), buffer.size(), 0) <= 0) return false;  // 0: the other end has gone
  }
  return true;
}

// The anchor's peer: answers each frame of seven records with the seven of
// `reply_text` until the other end goes. Started before any thread exists.
pid_t StartEcho(const int fds[2], const std::string& reply_text) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  close(fds[0]);  // so that the bench's close ends the loop
  const int fd = fds[1];
  std::vector<char> buffer(65536);
  while (ReceiveRecords(fd, buffer)) SendRecords(fd, reply_text);
  _exit(0);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  std::string request_text;
  BuildCommandText("GetId", {{"url", kUrl}}, &request_text);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return 1;
  const pid_t echo = StartEcho(fds, "GetId?status=NOT_FOUND");  // what the stand-in answers
  close(fds[1]);
  if (echo < 0) return 1;
  const fs::path root = nimbrel::bench::MakeBenchRoot("bench-pipe");
  if (root.empty()) return 1;
  setenv("BREVANT_MACHINE_REGISTRY_WRITABLE", "1", 1);
  setenv("NIMBREL_SYNC_EXIT_WITH_PARENT", "1", 1);
  unsetenv("NIMBREL_SYNC_JOURNAL");
  unsetenv("NIMBREL_SYNC_CONTROL");
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  if (!SetAppPath(bin.string())) {
    std::fprintf(stderr, "cannot write the App Paths value\n");
    return 1;
  }
  const KQString commands = GetCommandsChannelName();
  const KQString notification = GetNotificationChannelName();

  // Connect times: launch to the first reply.
  int status = 0;
  auto connect_once = [&](const SynchronizerSettings& settings, const char* what) {
    StopSynchronizer();
    const auto start = Clock::now();
    auto client = CSynchronizerClient::Create(commands, notification, settings);
    CommandReply reply;
    if (client->WaitForConnectRuns(60000)) reply = client->SendCommand("GetId", {{"url", kUrl}});
    const double ms = Micros(Clock::now() - start) / 1000;
    client->Shutdown();
    if (reply.empty()) {
      std::fprintf(stderr, "no reply after a launch (%s)\n", what);
      status = 1;
      return;
    }
    std::printf("pipe connect from a stopped synchronizer (%s): %.0f ms\n", what, ms);
    std::fflush(stdout);
  };
  connect_once(SynchronizerSettings{}, "launch wait 3000 ms");
  SynchronizerSettings quick;
  quick.launch_wait_ms = 20;
  quick.connect_attempts = 500;
  quick.notification_start_wait_ms = 0;
  connect_once(quick, "launch wait 20 ms");

  // Round trips: ours through the client, the anchor between two threads.
  SynchronizerSettings settings;
  settings.notification_start_wait_ms = 0;
  auto client = CSynchronizerClient::Create(commands, notification, settings);
  if (!client->WaitForConnectRuns(60000) || client->SendCommand("GetId", {{"url", kUrl}}).empty()) {
    std::fprintf(stderr, "the client did not connect\n");
    client->Shutdown();
    return 1;
  }

  std::vector<double> ours_rounds, anchor_rounds, ratios;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < kCommandsPerRound; ++i) {
      if (client->SendCommand("GetId", {{"url", kUrl}}).empty()) status = 1;
    }
    const double ours = Micros(Clock::now() - start) / kCommandsPerRound;
    std::vector<char> buffer(65536);
    start = Clock::now();
    for (int i = 0; i < kCommandsPerRound; ++i) {
      SendRecords(fds[0], request_text);
      if (!ReceiveRecords(fds[0], buffer)) status = 1;
    }
    const double anchor = Micros(Clock::now() - start) / kCommandsPerRound;
    ours_rounds.push_back(ours);
    anchor_rounds.push_back(anchor);
    ratios.push_back(ours / anchor);
  }
  close(fds[0]);
  waitpid(echo, nullptr, 0);
  client->Shutdown();
  StopSynchronizer();

  std::printf("pipe command: ours %.1f us, anchor %.1f us, ratio %.2f (min %.2f, max %.2f)\n", Median(ours_rounds),
              Median(anchor_rounds), Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  if (status != 0) std::fprintf(stderr, "some commands got no reply\n");
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
