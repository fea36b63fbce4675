// One pipe end of the stand-in, read and written one record at a time with
// overlapped I/O. Every wait is bounded by a time-out and by the stop event
// the whole program shares, so no peer can hold a thread. Reads run on the
// connection's own thread; writes may come from any thread and are
// serialised here.
#ifndef NIMBREL_STANDINS_SYNCHRONIZER_PIPEEND_H_
#define NIMBREL_STANDINS_SYNCHRONIZER_PIPEEND_H_

#include <cstdint>
#include <mutex>

#include "platform/pipe/pipe.h"

namespace nimbrel::sync {

constexpr int kForever = -1;

enum class Io {
  kOk,
  kTimeout,    // nothing within the time-out; the operation was cancelled
  kClosed,     // the other end has gone
  kStopped,    // the program is stopping
  kBadRecord,  // a record longer or shorter than asked for
  kFailed,     // any other failure
};

const char* IoName(Io io);

class PipeEnd {
 public:
  // Takes over `pipe` (a server instance or a client end); `stop` is not
  // owned and must outlive the object.
  PipeEnd(win::HANDLE pipe, win::HANDLE stop);
  ~PipeEnd();
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  // Server instances: waits for a client.
  Io Accept();
  // One record of exactly `size` bytes (0: an empty record).
  Io Read(void* buffer, uint32_t size, int timeout_ms);
  // One record of `size` bytes.
  Io Write(const void* data, uint32_t size, int timeout_ms);
  // Several records that no other writer may come between.
  std::mutex& write_mutex() { return write_mutex_; }

  win::HANDLE handle() const { return pipe_; }

 private:
  // Waits for an operation issued on `overlapped`; cancels it on a time-out
  // or stop, and returns only once it no longer touches the buffer.
  Io Finish(win::OVERLAPPED* overlapped, int timeout_ms, uint32_t* bytes);

  const win::HANDLE pipe_;
  const win::HANDLE stop_;
  std::mutex write_mutex_;
};

}  // namespace nimbrel::sync

#endif  // NIMBREL_STANDINS_SYNCHRONIZER_PIPEEND_H_
