// One pipe end behind a pipe handle: the client end of a connection, or a
// server instance that holds at most one client at a time.
//
// On the socket each message is one record: a mark byte, then the message,
// so that an empty message is a record of its own and never reads as the
// end of the connection. A read takes its record in one call; what its
// buffer cannot hold lands in a per-thread spill area first.
//
// Operations queue per kind (connect, read, write) in the order issued; an
// operation is tried at once when nothing of its kind waits. One that has
// to wait completes in a thread that waits for its event (the pipe is that
// event's poll source), or else in the reactor's thread, which is armed for
// the pipe only while no waiting thread polls what the pipe needs. A read
// arms it only once a wait gave up on it or its outcome is asked for: the
// issuing thread waits for it next. Everything runs under the object's
// mutex, so a cancel or a disconnect never overlaps a transfer.
#ifndef NIMBREL_PLATFORM_PIPE_PIPEOBJECT_H_
#define NIMBREL_PLATFORM_PIPE_PIPEOBJECT_H_

#include <poll.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/pipe/PipeListener.h"
#include "platform/pipe/pipe.h"
#include "platform/sync/KernelObject.h"

namespace nimbrel::platform {

class PipeReactor;

// A pipe is the poll source of the events of its pending overlapped
// operations: a thread that waits for such an event reads or writes the
// socket itself as soon as it is ready.
class PipeObject : public KernelObject, public PollSource, public std::enable_shared_from_this<PipeObject> {
 public:
  // The largest message a pipe carries. A socket on a system's defaults
  // takes less in one record (a few hundred KiB); a peer that sends more
  // is not of this layer.
  static constexpr uint32_t kMaxMessage = 4 << 20;

  // Connects a client end to the server of `path` and checks that the
  // server runs as this user before anything is sent. A Windows error code
  // (see CreateFileW).
  static uint32_t Open(const PipePath& path, uint32_t access, bool overlapped, std::shared_ptr<PipeObject>* pipe);

  // A client end connected on `fd`, which it takes over.
  PipeObject(int fd, uint32_t access, bool overlapped);
  // A server instance of `listener`, waiting for ConnectNamedPipe.
  PipeObject(std::shared_ptr<PipeListener> listener, bool overlapped);
  // Cancels what still waits (ERROR_OPERATION_ABORTED, events set) and
  // closes the connection.
  ~PipeObject() override;

  // Pipe handles cannot be waited on.
  int PollFd() const override { return -1; }
  bool TryAcquire() override { return false; }
  uint32_t WaitError() const override { return win::ERROR_INVALID_HANDLE; }

  // The calls of pipe.h on this end, each answering a Windows error code
  // (ERROR_IO_PENDING: an overlapped operation goes on).
  uint32_t Read(void* buffer, uint32_t count, win::OVERLAPPED* overlapped, uint32_t* bytes);
  uint32_t Write(const void* buffer, uint32_t count, win::OVERLAPPED* overlapped, uint32_t* bytes);
  uint32_t Connect(win::OVERLAPPED* overlapped);
  uint32_t Disconnect();
  uint32_t Result(win::OVERLAPPED* overlapped, uint32_t* bytes, bool wait);
  // The overlapped operations of `overlapped` (null: all), or those the
  // calling thread issued when `this_thread`.
  uint32_t Cancel(const win::OVERLAPPED* overlapped, bool this_thread);

  // A wait's turn (PollSource): the descriptor and events to poll while an
  // operation waits (false: nothing waits), then completing what it can.
  bool Interest(pollfd* fd, uint64_t* turn) override;
  void Progress(uint64_t turn, bool ready) override;
  void Replaced() override;
  // The reactor's turn, once the descriptor it was armed for is ready.
  void ReactorProgress();

 private:
  enum class State { kClient, kListening, kConnected, kDisconnected };
  enum class Kind { kRead, kWrite, kConnect };
  struct Operation {
    Kind kind;
    char* buffer;
    uint32_t count;
    win::OVERLAPPED* overlapped;  // null: a synchronous caller waits for `done`
    uint64_t thread;
    bool done;
    uint32_t error;
    uint32_t bytes;
  };

  uint32_t Start(Kind kind, char* buffer, uint32_t count, win::OVERLAPPED* overlapped, uint32_t* bytes);
  uint32_t Refusal(Kind kind);
  std::deque<Operation*>& QueueOf(Kind kind);
  // Try to complete `op` now; false when it would have to wait.
  bool Attempt(Operation* op);
  bool AttemptRead(Operation* op);
  bool AttemptWrite(Operation* op);
  bool AttemptAccept(Operation* op);
  // `op` leaves its queue's front (or has none): record its outcome, set
  // its event, wake the waiters.
  void Complete(Operation* op);
  void FailAll(uint32_t error, bool synchronous_too);
  void DropConnection();
  // Completes every operation at the front of its queue that can be.
  void ProgressLocked();
  // What the waiting operations need polled; false when none waits.
  bool InterestLocked(pollfd* fd);
  // The descriptor now stands for another connection (or none): the
  // reactor lets go of the old one and the waits' turns on it no longer count.
  void NewEpoch();
  // The reactor and this pipe's token in it; false when there is no
  // reactor (then nothing can wait).
  bool EnsureReactor();
  // Arms the reactor for what the waiting operations need and no wait's
  // turn polls, and takes the descriptor out of its set when that is
  // nothing. What waits fails when the set refuses the descriptor.
  void UpdateReactor();
  void ReleaseReactorFd();

  const bool overlapped_;
  const uint32_t access_;
  const std::shared_ptr<PipeListener> listener_;  // server instances only

  std::mutex mutex_;
  std::condition_variable completed_;
  State state_;
  int fd_;
  // Bumped whenever the polled descriptor changes; a turn begun in an
  // older epoch covers nothing.
  uint64_t epoch_ = 0;
  // The waits' turns of this epoch that poll for reading (or accepting)
  // and for writing.
  int turns_in_ = 0;
  int turns_out_ = 0;
  // The reactor's registration: its token (0: none yet), the descriptor in
  // its set while it is armed (-1: none; a duplicate of the listener's for a
  // connect, as one epoll set takes a descriptor once), the events it is
  // armed for (0 once it has reported them).
  PipeReactor* reactor_ = nullptr;
  uint64_t token_ = 0;
  int reactor_fd_ = -1;
  bool reactor_fd_owned_ = false;
  short armed_ = 0;
  // What is left of a message larger than the read that took its start,
  // from rest_at_ on.
  std::vector<char> rest_;
  size_t rest_at_ = 0;
  std::deque<Operation*> reads_, writes_, connects_;
};

}  // namespace nimbrel::platform

#endif  // NIMBREL_PLATFORM_PIPE_PIPEOBJECT_H_
