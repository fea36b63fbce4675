#include "platform/process/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process/process.h"
#include "platform/system/FaultHook.h"

extern char** environ;

namespace nimbrel::platform {
namespace {

win::internal::FaultHookSlot<>& Faults() {
  static win::internal::FaultHookSlot<> slot;
  return slot;
}

// Straight system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
// pidfds are close-on-exec from the start.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)); }
int PidfdSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

uint32_t ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return win::ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return win::ERROR_PATH_NOT_FOUND;
    case ENOEXEC:
      return win::ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
      return win::ERROR_NOT_ENOUGH_MEMORY;
    case E2BIG:
    case EINVAL:
      return win::ERROR_INVALID_PARAMETER;
    default:
      return win::ERROR_ACCESS_DENIED;
  }
}

// Children started here that still have a record, so that OpenProcess of a
// child shares the record that will reap it.
struct ChildTable {
  std::mutex mutex;
  std::map<pid_t, std::weak_ptr<ChildProcess>> children;
};
ChildTable& Children() {
  static ChildTable* table = new ChildTable;  // used by late destructors
  return *table;
}

// Reaps the children nobody holds a handle to any more. Its thread runs only
// while it has children to wait for.
class Reaper {
 public:
  static Reaper& Instance() {
    static Reaper* reaper = new Reaper;  // its thread may outlive static destruction
    return *reaper;
  }

  void Adopt(pid_t pid, int pidfd) {
    std::lock_guard<std::mutex> lock(mutex_);
    orphans_.emplace_back(pid, pidfd);
    if (running_) {
      uint64_t one = 1;
      while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      return;
    }
    try {
      std::thread([this] { Run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      // No thread: the child stays a zombie until the next adoption retries.
    }
  }

 private:
  Reaper() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        uint64_t drained;
        while (read(wake_, &drained, sizeof drained) < 0 && errno == EINTR) {
        }
        for (auto it = orphans_.begin(); it != orphans_.end();) {
          pollfd p{it->second, POLLIN, 0};
          bool ended = poll(&p, 1, 0) == 1;
          pid_t r = ended ? waitpid(it->first, nullptr, WNOHANG) : 0;
          if (r == it->first || (r < 0 && errno == ECHILD)) {
            close(it->second);
            it = orphans_.erase(it);
          } else {
            ++it;
          }
        }
        if (orphans_.empty()) {
          running_ = false;
          return;
        }
        fds.assign(1, pollfd{wake_, POLLIN, 0});
        for (const auto& orphan : orphans_) fds.push_back(pollfd{orphan.second, POLLIN, 0});
      }
      poll(fds.data(), fds.size(), -1);
    }
  }

  std::mutex mutex_;
  const int wake_;
  bool running_ = false;
  std::vector<std::pair<pid_t, int>> orphans_;
};

}  // namespace

uint32_t ChildProcess::Spawn(std::string_view call, const std::string& path, const std::vector<std::string>& argv,
                             bool detached, std::shared_ptr<ChildProcess>* child) {
  if (uint32_t error = Faults().Ask(call)) return error;
  if (path.empty() || path[0] != '/' || argv.empty()) return win::ERROR_FILE_NOT_FOUND;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ErrorFromErrno(errno);
  if (S_ISDIR(st.st_mode)) return win::ERROR_ACCESS_DENIED;

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return win::ERROR_NOT_ENOUGH_MEMORY;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return win::ERROR_NOT_ENOUGH_MEMORY;
  }
  // Whatever the caller left open or inheritable, the child gets only 0-2;
  // and a host that blocks or ignores signals does not pass that on.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  for (int fd = 0; rc == 0 && detached && fd <= 2; ++fd) {
    rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return ErrorFromErrno(rc);

  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    // Without a pidfd it cannot be waited on or reaped later: undo the start.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return win::ERROR_NOT_ENOUGH_MEMORY;
  }
  std::shared_ptr<ChildProcess> record(new ChildProcess(pid, pidfd, true));
  {
    ChildTable& table = Children();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.children[pid] = record;
  }
  *child = std::move(record);
  return win::ERROR_SUCCESS;
}

uint32_t ChildProcess::Open(uint32_t id, std::shared_ptr<ChildProcess>* process) {
  if (id == 0 || id > static_cast<uint32_t>(INT32_MAX)) return win::ERROR_INVALID_PARAMETER;
  pid_t pid = static_cast<pid_t>(id);
  {
    ChildTable& table = Children();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.children.find(pid);
    if (it != table.children.end()) {
      if (auto shared = it->second.lock()) {
        *process = std::move(shared);
        return win::ERROR_SUCCESS;
      }
    }
  }
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) return errno == ESRCH ? win::ERROR_INVALID_PARAMETER : ErrorFromErrno(errno);
  // The owner is read from /proc/<pid>; it belongs to the pidfd's process only
  // if that process still runs after the read.
  struct stat st;
  std::string proc = "/proc/" + std::to_string(pid);
  bool owned = stat(proc.c_str(), &st) == 0 && st.st_uid == geteuid();
  pollfd p{pidfd, POLLIN, 0};
  bool ended = poll(&p, 1, 0) == 1;
  if (!owned || ended) {
    close(pidfd);
    return ended ? win::ERROR_INVALID_PARAMETER : win::ERROR_ACCESS_DENIED;
  }
  process->reset(new ChildProcess(pid, pidfd, false));
  return win::ERROR_SUCCESS;
}

ChildProcess::~ChildProcess() {
  if (!is_child_) {
    close(pidfd_);
    return;
  }
  {
    ChildTable& table = Children();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.children.find(pid_);
    if (it != table.children.end() && it->second.expired()) table.children.erase(it);
  }
  if (ended_ || waitpid(pid_, nullptr, WNOHANG) != 0) {
    close(pidfd_);  // reaped (or reaped by someone else: ECHILD)
    return;
  }
  Reaper::Instance().Adopt(pid_, pidfd_);
}

ChildProcess::State ChildProcess::Poll(uint32_t* exit_code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ended_) {
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return State::kRunning;
    if (!is_child_) return State::kExitCodeUnknown;  // its parent reaps it
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return State::kRunning;
    ended_ = true;
    if (r == pid_) {
      code_known_ = true;
      if (WIFEXITED(status)) {
        exit_code_ = static_cast<uint32_t>(WEXITSTATUS(status));
      } else if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        exit_code_ = terminated_ && sig == SIGKILL ? terminate_code_ : 128u + static_cast<uint32_t>(sig);
      }
    }
  }
  if (!code_known_) return State::kExitCodeUnknown;
  *exit_code = exit_code_;
  return State::kExited;
}

uint32_t ChildProcess::Terminate(uint32_t exit_code) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An ended child still takes signals until it is reaped; Windows refuses.
  pollfd p{pidfd_, POLLIN, 0};
  if (ended_ || poll(&p, 1, 0) == 1 || PidfdSignal(pidfd_, SIGKILL) != 0) {
    return win::ERROR_ACCESS_DENIED;
  }
  terminated_ = true;
  terminate_code_ = exit_code;
  return win::ERROR_SUCCESS;
}

uint32_t ChildProcess::Signal(int signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  pollfd p{pidfd_, POLLIN, 0};
  if (ended_ || poll(&p, 1, 0) == 1 || PidfdSignal(pidfd_, signal) != 0) return win::ERROR_ACCESS_DENIED;
  return win::ERROR_SUCCESS;
}

}  // namespace nimbrel::platform

namespace win::testing {
void SetProcessFaultHook(FaultHook hook) { nimbrel::platform::Faults().Set(std::move(hook)); }
}  // namespace win::testing
