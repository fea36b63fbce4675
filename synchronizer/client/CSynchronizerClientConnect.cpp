// The connect run, the synchronizer's launch and relaunch, and what runs on
// a connection: the registration and the cache clear.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/process/process.h"
#include "platform/process/toolhelp.h"
#include "platform/system/system.h"
#include "platform/user/user.h"
#include "runtime/base/KQException.h"
#include "runtime/base/KQProcess.h"
#include "runtime/util/HostInstallPath.h"
#include "runtime/util/TextUtils.h"
#include "synchronizer/channel/CMessageException.h"
#include "synchronizer/client/CSynchronizerClient.h"

namespace {

constexpr char kSynchronizerExecutable[] = "BrevantQuillSync.exe";
constexpr char kHostExecutable[] = "Folinar.exe";
constexpr char16_t kSynchronizerWindowClass[] = u"BrevantQuillSynchronizerNotification";

// The return value says whether the process list could be read, and the answer itself goes to
// *runs, which is left unset on failure. RelaunchSynchronizer counts a failed snapshot as a
// running host.
bool HostApplicationRuns(bool* runs) {
  win::HANDLE snapshot = win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS, 0);
  if (snapshot == win::INVALID_HANDLE_VALUE) return false;
  *runs = false;
  win::PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize holds the structure's size beforehand.
  entry.dwSize = sizeof entry;
  for (bool more = win::Process32FirstW(snapshot, &entry); more && !*runs;
       more = win::Process32NextW(snapshot, &entry)) {
    *runs = EqualsIgnoreCase(WideToUtf8(entry.szExeFile), kHostExecutable);
  }
  win::CloseHandle(snapshot);
  return true;
}

// The program the process runs, as the system names it.
bool ProcessImage(uint32_t process_id, std::string* image) {
  win::HANDLE process = win::OpenProcess(win::PROCESS_QUERY_LIMITED_INFORMATION, false, process_id);
  if (process == nullptr) return false;
  char16_t name[PATH_MAX];
  uint32_t size = PATH_MAX;
  // On entry size is the buffer's capacity, on success the length without the terminator, which is
  // why the text is built from name and size.
  const bool named = win::QueryFullProcessImageNameW(process, 0, name, &size);
  win::CloseHandle(process);
  if (!named) return false;
  *image = WideToUtf8(std::u16string_view(name, size));
  return true;
}

// Compares the paths after realpath has resolved links and dot segments. A path that cannot be
// resolved matches nothing, not even itself.
bool SameFile(const std::string& a, const std::string& b) {
  char real_a[PATH_MAX], real_b[PATH_MAX];
  return realpath(a.c_str(), real_a) != nullptr && realpath(b.c_str(), real_b) != nullptr &&
         std::string(real_a) == real_b;
}

}  // namespace

// Runs one at a time under connect_mutex_, which stays held through the launch waits. The upload
// completions, the settling wait and the start of work on the connection come after both locks are
// released.
void CSynchronizerClient::Connect() {
  bool connected = false;
  bool first = false;
  std::vector<std::unique_ptr<UploadRecord>> failed;
  {
    std::lock_guard<std::mutex> run(connect_mutex_);
    bool launched = false;
    // With the defaults of 3 attempts and 3000 ms, a launched synchronizer whose channels never
    // appear costs three waits, about 9 seconds, before the run gives up.
    for (uint32_t attempt = 0; !connected && attempt < settings_.connect_attempts && !stopping_.load(); ++attempt) {
      try {
        // Both opens are made before their results are combined, so a false from the command
        // channel does not skip the notification channel.
        const bool commands = commands_.Open();
        const bool notifications = notifications_.Open();
        // An open that answers false (no security, interrupted) has no
        // channel: a failed attempt.
        connected = commands && notifications;
      } catch (const CMessageNoChannelException&) {
        // Missing channels launch the program once per run, and later misses only wait for it. A
        // launch that failed goes to the next attempt without waiting and is tried again there.
        if (!launched) {
          launched = LaunchSynchronizer();
          if (!launched) continue;
        }
        SleepInterruptibly(settings_.launch_wait_ms);
      } catch (...) {
        // For other failures the program may be there but unusable, so it is ended and started
        // anew. Assigning the result means a refused relaunch lets a later missing channel launch
        // again.
        launched = RelaunchSynchronizer();
        if (launched) SleepInterruptibly(settings_.launch_wait_ms);
      }
    }
    // Taken while connect_mutex_ is held, so code that holds availability_mutex_ must not wait for
    // connect_mutex_.
    std::lock_guard<std::mutex> availability(availability_mutex_);
    if (connected) {
      unavailable_.store(false);
      // exchange hands back the old value, so just one run in the client's life sees 0 here and
      // counts as the first.
      first = connected_once_.exchange(1) == 0;
      StartNotificationThreadLocked();
    } else if (connected_once_.load() == 0) {
      // Pending uploads are failed only while no connection was ever made. After an earlier
      // connection a failed run leaves them pending.
      TakePendingUploadsLocked(&failed);
    }
  }
  for (const auto& record : failed) Complete(*record, kWorkflowUnavailable, u"");
  if (!connected || !SleepInterruptibly(settings_.notification_start_wait_ms)) return;
  if (first) {
    StartCommandThread();
  } else {
    RegisterForChangeNotifications();
  }
}

// Connect calls this with connect_mutex_ and availability_mutex_ held. A false from tryJoin means
// the previous receiver has not ended, and it is kept.
void CSynchronizerClient::StartNotificationThreadLocked() {
  if (stopping_.load() || !notifications_.tryJoin()) return;  // one receiver at a time
  notifications_.start();
}

// Takes connect_mutex_ itself, so it must be called after Connect has released it: the mutex is
// not recursive. The flag is set only by a successful start.
void CSynchronizerClient::StartCommandThread() {
  std::lock_guard<std::mutex> run(connect_mutex_);
  if (stopping_.load() || command_thread_started_) return;
  command_thread_started_ = commands_.start() != nullptr;
}

// Each step has its own try, so one that throws is noted in the result but does not keep the
// others from running.
bool CSynchronizerClient::CloseChannels() {
  std::lock_guard<std::mutex> run(connect_mutex_);
  bool clean = true;
  for (CSharedMemoryChannel* channel : {static_cast<CSharedMemoryChannel*>(&commands_),
                                        static_cast<CSharedMemoryChannel*>(&notifications_)}) {
    try {
      channel->Close();
    } catch (...) {
      clean = false;
    }
  }
  try {
    // Joined with connect_mutex_ still held, so no connect run can start another receiver between
    // the closes and the join.
    notifications_.join();
  } catch (...) {
    clean = false;
  }
  return clean;
}

// Writes *path only on success, when it names an existing regular file this user may execute.
bool CSynchronizerClient::SynchronizerExecutable(std::string* path) {
  std::u16string folder_wide;
  if (GetHostInstallPath(&folder_wide) == 0) {
    win::OutputDebugStringW(u"CSynchronizerClient::LaunchSynchronizer: no install folder");
    return false;
  }
  std::string folder = WideToUtf8(folder_wide);
  // Only an absolute folder names one program; a quote would end the
  // program's part of the command line early.
  if (folder.empty() || folder[0] != '/' || folder.find('"') != std::string::npos) {
    win::OutputDebugStringW(u"CSynchronizerClient::LaunchSynchronizer: the install folder is refused");
    return false;
  }
  if (folder.back() != '/') folder.push_back('/');
  std::string candidate = folder + kSynchronizerExecutable;
  struct stat status;
  if (stat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || access(candidate.c_str(), X_OK) != 0) {
    win::OutputDebugStringW(u"CSynchronizerClient::LaunchSynchronizer: no synchronizer program");
    return false;
  }
  *path = std::move(candidate);
  return true;
}

bool CSynchronizerClient::LaunchSynchronizer() {
  try {
    std::string path;
    if (!SynchronizerExecutable(&path)) return false;
    // The quotes keep a folder with spaces in one piece. They rely on SynchronizerExecutable
    // having refused a path that holds a quote itself.
    KQProcess process(KQString(("\"" + path + "\" -c").c_str()));
    // The synchronizer outlives any host: it must not hold the host's
    // terminal or the pipes its output may go to.
    if (process.start(win::DETACHED_PROCESS)) return true;
    win::OutputDebugStringW(u"CSynchronizerClient::LaunchSynchronizer: the start failed");
  } catch (...) {
    win::OutputDebugStringW(u"CSynchronizerClient::LaunchSynchronizer");
  }
  return false;
}

// Every check comes before EndTask, including the search for the program, so nothing is ended that
// could not be found again to start. A running host or a missing window also leaves things as they
// are.
bool CSynchronizerClient::RelaunchSynchronizer() {
  try {
    bool host_runs = false;
    if (!HostApplicationRuns(&host_runs) || host_runs) return false;
    std::string path;
    if (!SynchronizerExecutable(&path)) return false;
    win::HWND window = win::FindWindowW(kSynchronizerWindowClass, nullptr);
    if (window == nullptr) return false;
    // Only the synchronizer this client would start is ever ended.
    uint32_t process_id = 0;
    std::string image;
    if (win::GetWindowThreadProcessId(window, &process_id) == 0 || process_id == 0 ||
        !ProcessImage(process_id, &image) || !SameFile(image, path)) {
      win::OutputDebugStringW(u"CSynchronizerClient::RelaunchSynchronizer: the window's process is refused");
      return false;
    }
    if (!win::EndTask(window, false, true)) return false;
    return LaunchSynchronizer();
  } catch (...) {
    win::OutputDebugStringW(u"CSynchronizerClient::RelaunchSynchronizer");
  }
  return false;
}

void CSynchronizerClient::RegisterForChangeNotifications() {
  SendCommand("RegisterForChangeResourceNotification", {{"endPointType", "1"}}, 1);
}

// Polls for the first connection, by default 5 times 500 ms or about 2.5 seconds, on a detached
// thread so the caller does not wait.
void CSynchronizerClient::StartClearCache() {
  StartDetached([](CSynchronizerClient& client) {
    for (uint32_t poll = 0; poll < client.settings_.clear_cache_polls && !client.HasConnectedOnce(); ++poll) {
      if (!client.SleepInterruptibly(client.settings_.clear_cache_poll_ms)) return;
    }
    // The loop also ends when its polls run out, so the connection is checked once more before the
    // command is sent.
    if (!client.HasConnectedOnce()) return;
    client.SendCommand("ClearCacheForZDAPI", {}, 1);
  });
}
