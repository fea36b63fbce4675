// Named pipes in message mode, with the Windows behaviour each call keeps.
// Every call is safe from any thread.
//
// A pipe is a Unix-domain SOCK_SEQPACKET socket in the user's private pipe
// folder (see PipeName.h): the folder is 0700 and owned by the user, the
// socket 0600, and each end checks the other's user (SO_PEERCRED) before a
// byte goes over: a client refuses a server of another user, a server drops
// a client of another user. One pipe message is one socket record, so
// message boundaries hold, and a record never arrives cut.
//
// Pipe handles are kernel-object handles (platform/sync): CloseHandle closes
// them, and closing an end makes the other end's reads fail with
// ERROR_BROKEN_PIPE once the messages already sent have been read. Pipe
// handles cannot be waited on; overlapped operations signal the event of
// their OVERLAPPED, which may be waited on together with other events.
//
// Overlapped I/O: a read, write or connect that cannot complete at once
// answers false with ERROR_IO_PENDING and completes later, which sets the
// OVERLAPPED's event: in a thread that waits for that event (the wait moves
// the data itself), or else on the layer's own thread. A pending read may
// leave its message in the socket until some thread waits for its event
// or asks for its outcome. The buffer and the OVERLAPPED must stay valid
// until the operation has completed or been cancelled, as on Windows; a
// cancel returns only once the operation no longer touches them.
#ifndef NIMBREL_PLATFORM_PIPE_PIPE_H_
#define NIMBREL_PLATFORM_PIPE_PIPE_H_

#include <cstdint>
#include <string_view>

#include "platform/sync/handle.h"
#include "platform/system/FaultHook.h"
#include "platform/system/system.h"

namespace win {

constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
constexpr uint32_t ERROR_BROKEN_PIPE = 109;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
constexpr uint32_t ERROR_PIPE_BUSY = 231;
constexpr uint32_t ERROR_PIPE_NOT_CONNECTED = 233;
constexpr uint32_t ERROR_PIPE_CONNECTED = 535;
constexpr uint32_t ERROR_PIPE_LISTENING = 536;
constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
constexpr uint32_t ERROR_IO_INCOMPLETE = 996;
constexpr uint32_t ERROR_IO_PENDING = 997;
constexpr uint32_t ERROR_INVALID_SECURITY_DESCR = 1338;
constexpr uint32_t ERROR_NO_SYSTEM_RESOURCES = 1450;

constexpr uint32_t OPEN_EXISTING = 3;
constexpr uint32_t FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr uint32_t FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
constexpr uint32_t SECURITY_SQOS_PRESENT = 0x00100000;
constexpr uint32_t SECURITY_IDENTIFICATION = 0x00010000;

constexpr uint32_t PIPE_ACCESS_DUPLEX = 0x00000003;
constexpr uint32_t PIPE_TYPE_MESSAGE = 0x00000004;
constexpr uint32_t PIPE_READMODE_MESSAGE = 0x00000002;
constexpr uint32_t PIPE_WAIT = 0x00000000;
constexpr uint32_t PIPE_NOWAIT = 0x00000001;
constexpr uint32_t PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;
constexpr uint32_t PIPE_UNLIMITED_INSTANCES = 255;

constexpr uint32_t NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
constexpr uint32_t NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;

// Internal holds ERROR_IO_PENDING while the operation runs, then its error
// code; InternalHigh the bytes moved. They belong to the layer: read the
// outcome with GetOverlappedResult. Offset and OffsetHigh are not used by
// pipes. Zero the structure before each operation, as on Windows.
struct OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  uint32_t Offset;
  uint32_t OffsetHigh;
  HANDLE hEvent;
};

// Opens the client end of an existing pipe, "\\.\pipe\<name>" (see
// PipeName.h for the names). `creation` must be OPEN_EXISTING and
// `template_file` null (else ERROR_INVALID_PARAMETER). `access` is
// GENERIC_READ and/or GENERIC_WRITE; a read or write the handle was not
// opened for fails with ERROR_ACCESS_DENIED. `share_mode` and the
// attributes are accepted and, as on Windows for an existing pipe, have no
// effect. `flags` may hold FILE_FLAG_OVERLAPPED and the SECURITY_* quality
// of service bits (the server never acts as the client here). The pipe
// reads in message mode from the start. INVALID_HANDLE_VALUE on failure:
//   ERROR_FILE_NOT_FOUND (2)   no server serves the name (or it has ended,
//                              or there is no runtime folder at all);
//   ERROR_PIPE_BUSY (231)      the server's queue of new clients is full;
//   ERROR_ACCESS_DENIED (5)    the server runs as another user, or the pipe
//                              folder is not the user's own;
//   ERROR_INVALID_NAME (123)   a malformed pipe name;
//   ERROR_NOT_SUPPORTED (50)   a name that is not a pipe name (files are
//                              not offered here).
HANDLE CreateFileW(const char16_t* name, uint32_t access, uint32_t share_mode, SECURITY_ATTRIBUTES* attributes,
                   uint32_t creation, uint32_t flags, HANDLE template_file);
// The same with a name in the ANSI code page (UTF-8).
HANDLE CreateFileA(const char* name, uint32_t access, uint32_t share_mode, SECURITY_ATTRIBUTES* attributes,
                   uint32_t creation, uint32_t flags, HANDLE template_file);

// True when a server serves the name; a served pipe always has room for a
// client here, so the call never waits and `timeout_ms` only has its
// Windows shape. False at once with ERROR_FILE_NOT_FOUND when no server
// serves it, whatever the time-out, as on Windows.
bool WaitNamedPipeW(const char16_t* name, uint32_t timeout_ms);
bool WaitNamedPipeA(const char* name, uint32_t timeout_ms);

// Read mode of a pipe end. Only message mode is offered, and both ends read
// in it from the start: `*mode` must be PIPE_READMODE_MESSAGE (with
// PIPE_WAIT), else ERROR_NOT_SUPPORTED. A null `mode` leaves it as it is.
// The collection arguments (remote byte pipes only) are ignored.
bool SetNamedPipeHandleState(HANDLE pipe, uint32_t* mode, uint32_t* max_collection_count,
                             uint32_t* collect_data_timeout);

// Creates one server instance of a pipe; a client open is served by any
// free instance of the name (ConnectNamedPipe). `open_mode` must be
// PIPE_ACCESS_DUPLEX, optionally with FILE_FLAG_OVERLAPPED and
// FILE_FLAG_FIRST_PIPE_INSTANCE; `pipe_mode` PIPE_TYPE_MESSAGE |
// PIPE_READMODE_MESSAGE, optionally with PIPE_WAIT and
// PIPE_REJECT_REMOTE_CLIENTS (other modes: ERROR_NOT_SUPPORTED);
// `max_instances` 1..PIPE_UNLIMITED_INSTANCES (else
// ERROR_INVALID_PARAMETER). The buffer sizes and the default time-out are
// accepted and ignored. A security descriptor (from
// ConvertStringSecurityDescriptorToSecurityDescriptorA) may only grant the
// current user, which is what every pipe here grants anyway: another grant
// gives ERROR_NOT_SUPPORTED, a block that is no descriptor
// ERROR_INVALID_SECURITY_DESCR. INVALID_HANDLE_VALUE on failure:
//   ERROR_PIPE_BUSY (231)      `max_instances` instances already exist;
//   ERROR_ACCESS_DENIED (5)    FILE_FLAG_FIRST_PIPE_INSTANCE and the pipe
//                              exists, or another process serves the name,
//                              or the pipe folder is not the user's own.
// A pipe whose last instance is closed no longer exists.
HANDLE CreateNamedPipeW(const char16_t* name, uint32_t open_mode, uint32_t pipe_mode, uint32_t max_instances,
                        uint32_t out_buffer_size, uint32_t in_buffer_size, uint32_t default_timeout_ms,
                        SECURITY_ATTRIBUTES* attributes);

// Waits on a server instance for a client of the same user (clients of
// other users are dropped unseen). True when one connected during the call
// (synchronous form only); false with ERROR_PIPE_CONNECTED (535) when a
// client was already waiting, which is a good connection (for an overlapped
// call the event is then not set); false with ERROR_IO_PENDING for an
// overlapped call that completes later. ERROR_PIPE_CONNECTED also when the
// instance already has its client, ERROR_PIPE_LISTENING when a connect is
// already pending, ERROR_INVALID_FUNCTION on a client end.
bool ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped);

// Server instance: drops its client (whose I/O then fails with
// ERROR_BROKEN_PIPE, ERROR_NO_DATA for writes) and the messages not yet
// read, fails the instance's pending operations with
// ERROR_PIPE_NOT_CONNECTED, and leaves the instance ready for the next
// ConnectNamedPipe. ERROR_INVALID_FUNCTION on a client end.
bool DisconnectNamedPipe(HANDLE pipe);

// Reads one message. A message that fits is read whole and `*read` says
// its size, which may be less than `count` (0 for an empty message). A
// larger one gives its first `count` bytes and fails with ERROR_MORE_DATA
// (234); the rest of that message is what the next reads give. Reads queue
// in the order they are issued. Errors: ERROR_BROKEN_PIPE (109) once the
// other end has gone and every message is read; ERROR_PIPE_LISTENING (536)
// or ERROR_PIPE_NOT_CONNECTED (233) on a server instance without a client;
// ERROR_INVALID_DATA (13) for a record that no end of this layer sends (one
// above 4 MiB, or without its mark), which is dropped whole.
// With an OVERLAPPED on a handle opened with FILE_FLAG_OVERLAPPED the read
// is asynchronous (see above) and its event is reset when it starts and set
// when it completes, also at once; otherwise the call blocks. `read` may be
// null for an overlapped read.
bool ReadFile(HANDLE pipe, void* buffer, uint32_t count, uint32_t* read, OVERLAPPED* overlapped);

// Writes `count` bytes as one message (0 bytes: an empty message), in the
// order writes are issued. A message larger than the socket's record limit
// (a few hundred KiB on a system's defaults, never above 4 MiB) fails with
// ERROR_NO_SYSTEM_RESOURCES and nothing is sent. ERROR_NO_DATA (232) once the other end has gone; ERROR_PIPE_LISTENING
// or ERROR_PIPE_NOT_CONNECTED on a server instance without a client.
// Overlapped as ReadFile.
bool WriteFile(HANDLE pipe, const void* buffer, uint32_t count, uint32_t* written, OVERLAPPED* overlapped);

// The outcome of an overlapped operation on `pipe`: true with the bytes
// moved, or false with the operation's error (ERROR_MORE_DATA comes with
// the bytes read, ERROR_OPERATION_ABORTED after a cancel). Still running:
// with `wait` blocks until it completes, without it false with
// ERROR_IO_INCOMPLETE (996).
bool GetOverlappedResult(HANDLE pipe, OVERLAPPED* overlapped, uint32_t* transferred, bool wait);

// Cancel the overlapped operations of `pipe` that have not completed: the
// one of `overlapped`, or all of them when it is null (CancelIoEx); those
// the calling thread issued (CancelIo). Each completes with
// ERROR_OPERATION_ABORTED and its event is set; nothing is moved afterwards.
// False with ERROR_NOT_FOUND (1168) when there was none to cancel.
// Synchronous calls are not cancelled.
bool CancelIoEx(HANDLE pipe, OVERLAPPED* overlapped);
bool CancelIo(HANDLE pipe);

namespace testing {
// Asked with the call's name and the pipe name as given: as "CreateFileW",
// "WaitNamedPipeW" and "CreateNamedPipeW" (the A forms ask as their W form)
// before the call touches anything (a refused connect, a failed wait, a
// busy pipe); and as "PeerCheck" once a client open has connected and the
// server's user has passed its check, where an error refuses the server as
// one of another user is refused (the open fails with that error, and the
// server sees its client come and go without a byte).
using PipeFaultHook = internal::FaultHookSlot<std::u16string_view>::Hook;
void SetPipeFaultHook(PipeFaultHook hook);
}  // namespace testing

}  // namespace win

#endif  // NIMBREL_PLATFORM_PIPE_PIPE_H_
