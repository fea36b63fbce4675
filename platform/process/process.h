// Child processes and process handles, with the Windows behaviour each call
// keeps. A process handle is a kernel object (platform/sync): it is signalled
// once the process has ended, so WaitForSingleObject waits for it, and
// CloseHandle closes it without touching the process.
//
// Children are reaped without the caller's help: a wait or GetExitCodeProcess
// that sees a child end reaps it and keeps its exit code; a child whose every
// handle was closed while it ran is reaped by a background thread as soon as
// it ends. No child is left a zombie, and the layer never waits for a child
// nobody asked about. Every call is safe from any thread.
#ifndef NIMBREL_PLATFORM_PROCESS_PROCESS_H_
#define NIMBREL_PLATFORM_PROCESS_PROCESS_H_

#include <cstdint>

#include "platform/sync/handle.h"
#include "platform/sync/sync.h"
#include "platform/system/FaultHook.h"
#include "platform/system/system.h"

namespace win {

constexpr uint32_t STILL_ACTIVE = 259;
// Creation flag: the child gets no console, here its descriptors 0-2 on
// /dev/null, so a program that outlives its starter never holds the
// starter's terminal or pipes.
constexpr uint32_t DETACHED_PROCESS = 0x00000008;

constexpr uint32_t PROCESS_TERMINATE = 0x0001;
constexpr uint32_t PROCESS_QUERY_INFORMATION = 0x0400;
constexpr uint32_t PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr uint32_t SYNCHRONIZE = 0x00100000;
constexpr uint32_t PROCESS_ALL_ACCESS = 0x001FFFFF;

// Only the size field is read; the window and standard-handle fields of
// Windows are not offered (children keep the caller's descriptors 0 to 2).
struct STARTUPINFOW {
  uint32_t cb;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;  // the main thread: signalled with the process
  uint32_t dwProcessId;
  uint32_t dwThreadId;
};

// Starts a program, never through a shell and never by a search path: the
// program is `application_name` when given, else the first word of
// `command_line`, and must be an absolute path ("/..."); a relative, empty or
// missing one fails with ERROR_FILE_NOT_FOUND (2), a folder or a file that
// may not be run with ERROR_ACCESS_DENIED (5), a file that is no program
// with ERROR_BAD_EXE_FORMAT (193). The arguments are `command_line` split as
// the Windows C runtime splits it (spaces and tabs separate; "..." groups;
// 2n backslashes before a quote give n and the quote groups, 2n+1 give n and
// a literal quote; "" inside a group is a literal quote; other backslashes
// are literal), the first word, program name included, going to argv[0].
// The child gets the caller's environment and folder and no descriptor above
// 2, whatever the caller's descriptors' flags; with DETACHED_PROCESS its 0-2
// are /dev/null. `inherit_handles` true, `creation_flags` other than 0 or
// DETACHED_PROCESS, an `environment` or a `current_directory` are not
// offered: ERROR_INVALID_PARAMETER. On success both handles are new
// and the caller closes them; closing them does not end the child.
bool CreateProcessW(const char16_t* application_name, char16_t* command_line,
                    SECURITY_ATTRIBUTES* process_attributes, SECURITY_ATTRIBUTES* thread_attributes,
                    bool inherit_handles, uint32_t creation_flags, void* environment,
                    const char16_t* current_directory, STARTUPINFOW* startup_info,
                    PROCESS_INFORMATION* process_information);

// A handle to a running process of the same user, with the rights asked
// (SYNCHRONIZE to wait, PROCESS_TERMINATE, PROCESS_QUERY_(LIMITED_)
// INFORMATION for the exit code). ERROR_INVALID_PARAMETER when no such
// process runs, ERROR_ACCESS_DENIED when it belongs to another user. A child
// of this process opened so shares its exit code with its other handles.
HANDLE OpenProcess(uint32_t desired_access, bool inherit_handle, uint32_t process_id);

// STILL_ACTIVE while the process runs, then its exit status (0..255 here);
// a child ended by TerminateProcess gives the code passed there, one killed
// by another signal 128 plus the signal number. The exit code of a process
// that is not this process's child is not known once it has ended: false with
// ERROR_NOT_SUPPORTED. False with ERROR_ACCESS_DENIED without a query right.
bool GetExitCodeProcess(HANDLE process, uint32_t* exit_code);

// Ends the process at once (SIGKILL). False with ERROR_ACCESS_DENIED when it
// has already ended or the handle lacks PROCESS_TERMINATE.
bool TerminateProcess(HANDLE process, uint32_t exit_code);

// The full path of the process's program (UTF-16, "/" separators), the
// link /proc/<pid>/exe names, NUL-ended in `name`. `*size` gives the
// buffer's units, NUL included, and on success holds the units written
// without the NUL. A program file removed since the start reads as its old
// path followed by " (deleted)", so it never equals a path on disk.
// `flags` must be 0 (PROCESS_NAME_NATIVE is not offered: ERROR_INVALID_PARAMETER).
// False with ERROR_ACCESS_DENIED without a query right or once the process
// has ended (its program is no longer known here), ERROR_INSUFFICIENT_BUFFER
// when the path and its NUL do not fit (`*size` unchanged).
bool QueryFullProcessImageNameW(HANDLE process, uint32_t flags, char16_t* name, uint32_t* size);

namespace testing {
// Asked before every program start, with the call that starts it:
// "CreateProcessW", and "ShellExecuteA" for the URL opener of platform/shell.
// A failed start starts nothing.
void SetProcessFaultHook(FaultHook hook);
}  // namespace testing

}  // namespace win

#endif  // NIMBREL_PLATFORM_PROCESS_PROCESS_H_
