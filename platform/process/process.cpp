/*
 * Offers the Windows process calls on top of ChildProcess records and the kernel handle table.
 * Each handle refers to a ProcessObject, which pairs a shared process record with the rights of
 * that one handle. Creating or opening a process obtains a record and inserts handles to it; the
 * other calls resolve the handle, check arguments and rights, and then ask the record. Handles
 * that share a record also share the exit code it keeps once one of them has seen the process end.
 */
#include "platform/process/process.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/ChildProcess.h"
#include "platform/process/CommandLine.h"
#include "platform/sync/KernelObject.h"
#include "platform/text/utf.h"

namespace win {
namespace {

using nimbrel::platform::ChildProcess;

// A handle to a process, or to its main thread (which ends with it here).
class ProcessObject : public nimbrel::platform::KernelObject {
 public:
  ProcessObject(std::shared_ptr<ChildProcess> process, uint32_t access, bool is_thread)
      : process_(std::move(process)), access_(access), is_thread_(is_thread) {}

  int PollFd() const override { return process_->pidfd(); }
  // Poll reaps an ended child and stores its exit code, so a wait loses nothing for a later
  // GetExitCodeProcess. An ended process with an unknown code counts as signalled too, and the
  // state never resets.
  bool TryAcquire() override {
    uint32_t ignored;
    return process_->Poll(&ignored) != ChildProcess::State::kRunning;
  }
  uint32_t WaitError() const override { return (access_ & SYNCHRONIZE) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED; }

  ChildProcess& process() const { return *process_; }
  // One matching bit is enough: callers pass both query rights to accept a handle that has either.
  bool Allows(uint32_t right) const { return (access_ & right) != 0; }
  bool is_thread() const { return is_thread_; }

 private:
  // Keeps the record and its pidfd alive while a handle object exists; releasing the last
  // reference to a running child hands it to the reaper.
  const std::shared_ptr<ChildProcess> process_;
  const uint32_t access_;
  const bool is_thread_;
};

bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

// Thread handles are the same class, so the type check alone would let them through; they are
// refused here with ERROR_INVALID_HANDLE.
std::shared_ptr<ProcessObject> ProcessOf(HANDLE handle) {
  auto object = nimbrel::platform::ReferenceHandleAs<ProcessObject>(handle);
  if (object && object->is_thread()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

}  // namespace

bool CreateProcessW(const char16_t* application_name, char16_t* command_line, SECURITY_ATTRIBUTES*,
                    SECURITY_ATTRIBUTES*, bool inherit_handles, uint32_t creation_flags, void* environment,
                    const char16_t* current_directory, STARTUPINFOW* startup_info,
                    PROCESS_INFORMATION* process_information) {
  if (process_information == nullptr || startup_info == nullptr || inherit_handles || (creation_flags & ~DETACHED_PROCESS) != 0 ||
      environment != nullptr || current_directory != nullptr ||
      (application_name == nullptr && command_line == nullptr)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::vector<std::u16string> words;
  if (command_line != nullptr) words = nimbrel::platform::SplitCommandLine(command_line);
  std::u16string program;
  // `application_name` picks the file to run, while argv still comes from the command line:
  // "/bin/ls" with "list -l" runs /bin/ls with argv[0] "list". With no words the program itself
  // becomes argv[0], because Spawn refuses an empty argv.
  if (application_name != nullptr) {
    program = application_name;
    if (words.empty()) words.push_back(program);
  } else if (!words.empty()) {
    program = words.front();
  }
  std::vector<std::string> argv;
  argv.reserve(words.size());
  for (const std::u16string& w : words) argv.push_back(nimbrel::text::Utf16ToUtf8(w));

  std::shared_ptr<ChildProcess> child;
  const bool detached = (creation_flags & DETACHED_PROCESS) != 0;
  if (uint32_t error = ChildProcess::Spawn("CreateProcessW", nimbrel::text::Utf16ToUtf8(program), argv, detached, &child);
      error != ERROR_SUCCESS) {
    return Fail(error);
  }
  HANDLE process = nimbrel::platform::InsertHandle(std::make_shared<ProcessObject>(child, PROCESS_ALL_ACCESS, false));
  if (process == nullptr) return false;
  HANDLE thread = nimbrel::platform::InsertHandle(std::make_shared<ProcessObject>(child, PROCESS_ALL_ACCESS, true));
  if (thread == nullptr) {
    CloseHandle(process);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  // Filled in only once both handles exist, so a failed call leaves the structure untouched.
  process_information->hProcess = process;
  process_information->hThread = thread;
  process_information->dwProcessId = static_cast<uint32_t>(child->pid());
  process_information->dwThreadId = static_cast<uint32_t>(child->pid());  // the main thread's id is the pid
  return true;
}

HANDLE OpenProcess(uint32_t desired_access, bool, uint32_t process_id) {
  std::shared_ptr<ChildProcess> process;
  if (uint32_t error = ChildProcess::Open(process_id, &process); error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  // The requested rights are stored as given; the later calls on this handle test them.
  return nimbrel::platform::InsertHandle(std::make_shared<ProcessObject>(std::move(process), desired_access, false));
}

bool GetExitCodeProcess(HANDLE process, uint32_t* exit_code) {
  auto object = ProcessOf(process);
  if (!object) return false;
  if (exit_code == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (!object->Allows(PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  uint32_t code = 0;
  switch (object->process().Poll(&code)) {
    case ChildProcess::State::kRunning:
      *exit_code = STILL_ACTIVE;
      return true;
    case ChildProcess::State::kExited:
      *exit_code = code;
      return true;
    // `*exit_code` stays unchanged here, as no true value can be given.
    case ChildProcess::State::kExitCodeUnknown:
      break;
  }
  return Fail(ERROR_NOT_SUPPORTED);
}

bool TerminateProcess(HANDLE process, uint32_t exit_code) {
  auto object = ProcessOf(process);
  if (!object) return false;
  if (!object->Allows(PROCESS_TERMINATE)) return Fail(ERROR_ACCESS_DENIED);
  // The record remembers the code, so a child killed this way later reports it instead of 137 (128
  // + SIGKILL's 9).
  if (uint32_t error = object->process().Terminate(exit_code); error != ERROR_SUCCESS) return Fail(error);
  return true;
}

bool QueryFullProcessImageNameW(HANDLE process, uint32_t flags, char16_t* name, uint32_t* size) {
  auto object = ProcessOf(process);
  if (!object) return false;
  if (name == nullptr || size == nullptr || flags != 0) return Fail(ERROR_INVALID_PARAMETER);
  if (!object->Allows(PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  ChildProcess& target = object->process();
  const std::string link = "/proc/" + std::to_string(target.pid()) + "/exe";
  char path[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), path, sizeof path);
  // Read through the id, the link belongs to the handle's process only if
  // that process still runs after the read.
  uint32_t ignored;
  // readlink adds no NUL and cuts a long path silently, so a result that fills the whole buffer is
  // refused as possibly cut.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path ||
      target.Poll(&ignored) != ChildProcess::State::kRunning) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  const std::u16string wide = nimbrel::text::Utf8ToUtf16(std::string_view(path, static_cast<size_t>(n)));
  // Sizes count UTF-16 units: "/bin/ls" needs `*size` of at least 8 and sets it to 7. The copy
  // below takes the NUL along from c_str().
  if (wide.size() + 1 > *size) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(name, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  *size = static_cast<uint32_t>(wide.size());
  return true;
}

}  // namespace win
