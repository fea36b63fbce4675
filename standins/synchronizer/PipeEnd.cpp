/*
 * Makes overlapped pipe operations look like blocking calls with a time-out. Accept, Read and
 * Write each issue one operation on the thread's event and, if it is pending, leave the waiting to
 * Finish, which also watches the stop event. System errors become Io values in FromError. Write
 * takes no lock itself: whoever sends several records that belong together holds write_mutex()
 * around them.
 */
#include "standins/synchronizer/PipeEnd.h"

#include <cstring>

#include "platform/sync/sync.h"

namespace nimbrel::sync {
namespace {

// The event of one operation. A thread waits for each operation it issues
// before it issues the next, so one event per thread serves them all (every
// operation resets it as it starts); it is closed when the thread ends.
win::HANDLE ThreadEvent() {
  struct Owned {
    win::HANDLE event = nullptr;
    ~Owned() {
      if (event != nullptr) win::CloseHandle(event);
    }
  };
  thread_local Owned owned;
  // Manual-reset and initially unsignalled. If creation fails the handle stays null, so the
  // thread's next operation tries again.
  if (owned.event == nullptr) owned.event = win::CreateEventW(nullptr, true, false, nullptr);
  return owned.event;
}

class IoEvent {
 public:
  IoEvent() {
    std::memset(&overlapped_, 0, sizeof overlapped_);
    overlapped_.hEvent = ThreadEvent();
  }
  bool valid() const { return overlapped_.hEvent != nullptr; }
  win::OVERLAPPED* overlapped() { return &overlapped_; }

 private:
  win::OVERLAPPED overlapped_;
};

// A record longer than the buffer arrives as ERROR_MORE_DATA, hence kBadRecord. A server end with
// no client yet counts as closed, like one whose client has left.
Io FromError(uint32_t error) {
  switch (error) {
    case win::ERROR_SUCCESS:
      return Io::kOk;
    case win::ERROR_BROKEN_PIPE:
    case win::ERROR_NO_DATA:
    case win::ERROR_PIPE_NOT_CONNECTED:
    case win::ERROR_PIPE_LISTENING:
      return Io::kClosed;
    case win::ERROR_MORE_DATA:
      return Io::kBadRecord;
    default:
      return Io::kFailed;
  }
}

}  // namespace

const char* IoName(Io io) {
  switch (io) {
    case Io::kOk:
      return "ok";
    case Io::kTimeout:
      return "timeout";
    case Io::kClosed:
      return "closed";
    case Io::kStopped:
      return "stopped";
    case Io::kBadRecord:
      return "bad record";
    case Io::kFailed:
      break;
  }
  return "failed";
}

PipeEnd::PipeEnd(win::HANDLE pipe, win::HANDLE stop) : pipe_(pipe), stop_(stop) {}

PipeEnd::~PipeEnd() { win::CloseHandle(pipe_); }

Io PipeEnd::Finish(win::OVERLAPPED* overlapped, int timeout_ms, uint32_t* bytes) {
  // The operation's event comes first because the lowest signalled index is the one reported: an
  // operation that finished just as the stop event was set still counts as finished.
  const win::HANDLE waits[2] = {overlapped->hEvent, stop_};
  const uint32_t r = win::WaitForMultipleObjects(2, waits, false, timeout_ms < 0 ? win::INFINITE : timeout_ms);
  if (r != win::WAIT_OBJECT_0) {
    // Cancelling is only a request. The system may use the buffer and the OVERLAPPED, which lives
    // in the caller's stack frame, until the waiting call below returns.
    win::CancelIoEx(pipe_, overlapped);
    win::GetOverlappedResult(pipe_, overlapped, bytes, true);  // the buffer is free from here on
    return r == win::WAIT_TIMEOUT ? Io::kTimeout : Io::kStopped;
  }
  return win::GetOverlappedResult(pipe_, overlapped, bytes, true) ? Io::kOk : FromError(win::GetLastError());
}

// Has no time-out: a client, the stop event or an error ends the wait.
Io PipeEnd::Accept() {
  IoEvent io;
  if (!io.valid()) return Io::kFailed;
  if (win::ConnectNamedPipe(pipe_, io.overlapped())) return Io::kOk;
  const uint32_t error = win::GetLastError();
  // A client may connect between the pipe's creation and this call. That is success, but nothing
  // is pending and the event would not be signalled, so waiting would hang.
  if (error == win::ERROR_PIPE_CONNECTED) return Io::kOk;
  if (error != win::ERROR_IO_PENDING) return FromError(error);
  uint32_t ignored = 0;
  return Finish(io.overlapped(), kForever, &ignored);
}

Io PipeEnd::Read(void* buffer, uint32_t size, int timeout_ms) {
  IoEvent io;
  if (!io.valid()) return Io::kFailed;
  uint32_t got = 0;
  Io result = Io::kOk;
  if (!win::ReadFile(pipe_, buffer, size, &got, io.overlapped())) {
    const uint32_t error = win::GetLastError();
    result = error == win::ERROR_IO_PENDING ? Finish(io.overlapped(), timeout_ms, &got) : FromError(error);
  } else {
    win::GetOverlappedResult(pipe_, io.overlapped(), &got, true);
  }
  // Catches the short record: 2 bytes where 4 were asked for read without an error, but leave
  // `got` at 2.
  if (result == Io::kOk && got != size) return Io::kBadRecord;
  return result;
}

Io PipeEnd::Write(const void* data, uint32_t size, int timeout_ms) {
  IoEvent io;
  if (!io.valid()) return Io::kFailed;
  uint32_t written = 0;
  Io result = Io::kOk;
  if (!win::WriteFile(pipe_, data, size, &written, io.overlapped())) {
    const uint32_t error = win::GetLastError();
    result = error == win::ERROR_IO_PENDING ? Finish(io.overlapped(), timeout_ms, &written) : FromError(error);
  }
  // A partial write is a failure and is not resumed, since the rest would reach the peer as a
  // separate record.
  return result == Io::kOk && written != size ? Io::kFailed : result;
}

}  // namespace nimbrel::sync
