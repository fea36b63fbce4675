// One pipe end behind a pipe handle: the client end of a connection, or a
// server instance that holds at most one client at a time.
//
// On the socket each message is one record: a mark byte, then the message,
// so that an empty message is a record of its own and never reads as the
// end of the connection.
//
// Operations queue per kind (connect, read, write) in the order issued; an
// operation is tried at once when nothing of its kind waits, and otherwise
// by the reactor thread when the descriptor is ready. Everything runs under
// the object's mutex, so a cancel or a disconnect never overlaps a transfer.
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

// A pipe is the poll source of the events of its pending overlapped
// operations: a thread that waits for such an event reads or writes the
// socket itself as soon as it is ready, beside the reactor.
class PipeObject : public KernelObject, public PollSource, public std::enable_shared_from_this<PipeObject> {
 public:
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
  // thread `thread` issued when `thread` is not 0.
  uint32_t Cancel(const win::OVERLAPPED* overlapped, uint32_t thread);

  // For the reactor and the waits: the descriptor and events to poll while
  // an operation waits (false: nothing waits), and a turn at completing
  // operations.
  bool Interest(pollfd* fd) override;
  void Progress() override;

 private:
  enum class State { kClient, kListening, kConnected, kDisconnected };
  enum class Kind { kRead, kWrite, kConnect };
  struct Operation {
    Kind kind;
    char* buffer;
    uint32_t count;
    win::OVERLAPPED* overlapped;  // null: a synchronous caller waits for `done`
    uint32_t thread;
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

  const bool overlapped_;
  const uint32_t access_;
  const std::shared_ptr<PipeListener> listener_;  // server instances only

  std::mutex mutex_;
  std::condition_variable completed_;
  State state_;
  int fd_;
  bool watched_ = false;
  // What is left of a message larger than the read that took its start.
  std::vector<char> rest_;
  size_t rest_at_ = 0;
  std::deque<Operation*> reads_, writes_, connects_;
};

}  // namespace nimbrel::platform

#endif  // NIMBREL_PLATFORM_PIPE_PIPEOBJECT_H_
