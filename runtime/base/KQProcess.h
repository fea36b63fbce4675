// KQProcess: starts one child process from a Windows command line and lets
// it run. The program is the command line's first word, which must be an
// absolute path; it is never looked up in a search path, never run through a
// shell, and inherits no descriptor above 2 (see win::CreateProcessW). The
// child is reaped by the platform once it ends, whether or not anybody
// waits for it.
#ifndef NIMBREL_RUNTIME_BASE_KQPROCESS_H_
#define NIMBREL_RUNTIME_BASE_KQPROCESS_H_

#include <memory>
#include <vector>

#include "platform/process/process.h"
#include "runtime/base/KQString.h"

class KQProcess {
 public:
  // The argument list is only kept with the object: the start uses the
  // command line alone.
  explicit KQProcess(const KQString& commandLine, std::vector<KQString> arguments = {});
  // Closes the handles without waiting for the child, which goes on.
  ~KQProcess();
  KQProcess(const KQProcess&) = delete;
  KQProcess& operator=(const KQProcess&) = delete;

  // Creates the process with the caller's environment and folder;
  // `creationFlags` 0 or win::DETACHED_PROCESS. False when it could not be
  // created (GetLastError says why). A second start closes the handles of
  // the first child before starting another.
  bool start(uint32_t creationFlags = 0);

  // The handles and ids of the started child; null before start.
  const win::PROCESS_INFORMATION* processInformation() const { return info_.get(); }

 private:
  void closeHandles();

  KQString commandLine_;
  std::vector<KQString> arguments_;
  std::unique_ptr<win::PROCESS_INFORMATION> info_;
};

#endif  // NIMBREL_RUNTIME_BASE_KQPROCESS_H_
