// One process seen through a pidfd: a child this process started, or another
// process of the same user opened by id. Shared by every handle to it (and by
// the URL opener of platform/shell), so a child is reaped exactly once.
#ifndef NIMBREL_PLATFORM_PROCESS_CHILDPROCESS_H_
#define NIMBREL_PLATFORM_PROCESS_CHILDPROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::platform {

class ChildProcess {
 public:
  enum class State { kRunning, kExited, kExitCodeUnknown };

  // Starts the program at the absolute `path` with `argv` (argv[0] first)
  // and the caller's environment, with descriptors above 2 closed and signal
  // mask and dispositions reset in the child; `detached` puts its 0-2 on
  // /dev/null. Answers a Windows error code (ERROR_SUCCESS and `*child` set
  // on success). `call` names the Windows call that starts it, for the
  // process module's fault hook.
  static uint32_t Spawn(std::string_view call, const std::string& path, const std::vector<std::string>& argv,
                        bool detached, std::shared_ptr<ChildProcess>* child);

  // A running process by id: the shared record when it is a child started
  // here, otherwise a new one for any live process of the same user.
  static uint32_t Open(uint32_t pid, std::shared_ptr<ChildProcess>* process);

  // A child still running is handed to the reaper thread.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Readable once the process has ended.
  int pidfd() const { return pidfd_; }

  // Never blocks; reaps a child that has ended and keeps its exit code.
  State Poll(uint32_t* exit_code);
  // SIGKILL through the pidfd; a Windows error code.
  uint32_t Terminate(uint32_t exit_code);
  // Any signal through the pidfd, so never to a reused id; a Windows error
  // code (ERROR_ACCESS_DENIED once the process has ended).
  uint32_t Signal(int signal);

 private:
  ChildProcess(pid_t pid, int pidfd, bool is_child) : pid_(pid), pidfd_(pidfd), is_child_(is_child) {}

  const pid_t pid_;
  const int pidfd_;
  const bool is_child_;
  std::mutex mutex_;
  bool ended_ = false;
  bool code_known_ = false;
  uint32_t exit_code_ = 0;
  bool terminated_ = false;
  uint32_t terminate_code_ = 0;
};

}  // namespace nimbrel::platform

#endif  // NIMBREL_PLATFORM_PROCESS_CHILDPROCESS_H_
