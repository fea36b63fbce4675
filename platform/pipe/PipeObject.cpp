#include "platform/pipe/PipeObject.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "platform/pipe/PipeReactor.h"
#include "platform/sync/sync.h"

namespace nimbrel::platform {
namespace {

constexpr char kRecordMark = 0x01;

bool PeerIsSameUser(int fd) {
  ucred peer;
  socklen_t length = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
         peer.uid == geteuid();
}

// The largest record a side can send; the system caps what is asked.
void RaiseRecordLimit(int fd) {
  int buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
}

// Names the calling thread for CancelIo: counted, so never reused within
// the process and asked of the system at most once per thread.
uint64_t ThisThread() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t id = next.fetch_add(1);
  return id;
}

// Records up to this size are copied whole rather than sent or taken in parts.
constexpr uint32_t kSmallRecord = 4096;

// Where a read puts what its buffer cannot hold of a record (a small read:
// all of it), room for the largest record: one area per thread, reserved
// once and touched only as far as records reach. Null when it cannot be had.
constexpr size_t kSpillSize = size_t{PipeObject::kMaxMessage} + 1;
constexpr size_t kSpillKept = 64 << 10;  // pages beyond this go back after use
char* Spill() {
  struct Area {
    char* data = nullptr;
    ~Area() {
      if (data != nullptr) munmap(data, kSpillSize);
    }
  };
  thread_local Area area;
  if (area.data == nullptr) {
    void* mapped = mmap(nullptr, kSpillSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped != MAP_FAILED) area.data = static_cast<char*>(mapped);
  }
  return area.data;
}

uint32_t ReceiveError(int error) {
  return error == ENOMEM || error == ENOBUFS ? win::ERROR_NO_SYSTEM_RESOURCES : win::ERROR_BROKEN_PIPE;
}

}  // namespace

uint32_t PipeObject::Open(const PipePath& path, uint32_t access, bool overlapped, std::shared_ptr<PipeObject>* pipe) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return win::ERROR_NO_SYSTEM_RESOURCES;
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.socket.c_str(), path.socket.size() + 1);
  int result;
  do {
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    close(fd);
    switch (error) {
      case EAGAIN:  // the server's queue of new clients is full
        return win::ERROR_PIPE_BUSY;
      case EACCES:
      case EPERM:
        return win::ERROR_ACCESS_DENIED;
      case EMFILE:
      case ENFILE:
      case ENOMEM:
      case ENOBUFS:
        return win::ERROR_NO_SYSTEM_RESOURCES;
      default:  // no socket, or one whose server has gone
        return win::ERROR_FILE_NOT_FOUND;
    }
  }
  if (!PeerIsSameUser(fd)) {
    close(fd);
    return win::ERROR_ACCESS_DENIED;
  }
  RaiseRecordLimit(fd);
  try {
    *pipe = std::make_shared<PipeObject>(fd, access, overlapped);
  } catch (const std::bad_alloc&) {
    close(fd);
    return win::ERROR_NOT_ENOUGH_MEMORY;
  }
  return win::ERROR_SUCCESS;
}

PipeObject::PipeObject(int fd, uint32_t access, bool overlapped)
    : overlapped_(overlapped), access_(access), state_(State::kClient), fd_(fd) {}

PipeObject::PipeObject(std::shared_ptr<PipeListener> listener, bool overlapped)
    : overlapped_(overlapped),
      access_(win::GENERIC_READ | win::GENERIC_WRITE),
      listener_(std::move(listener)),
      state_(State::kListening),
      fd_(-1) {}

PipeObject::~PipeObject() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    FailAll(win::ERROR_OPERATION_ABORTED, false);  // synchronous callers hold the object, so none is left
    DropConnection();
  }
  if (token_ != 0) reactor_->Forget(token_);
  if (listener_) listener_->ReleaseInstance();
}

std::deque<PipeObject::Operation*>& PipeObject::QueueOf(Kind kind) {
  switch (kind) {
    case Kind::kRead:
      return reads_;
    case Kind::kWrite:
      return writes_;
    case Kind::kConnect:
      break;
  }
  return connects_;
}

// Why an operation of `kind` cannot start in the present state; 0 if it can.
uint32_t PipeObject::Refusal(Kind kind) {
  if (kind == Kind::kConnect) {
    if (state_ == State::kClient) return win::ERROR_INVALID_FUNCTION;
    if (!connects_.empty()) return win::ERROR_PIPE_LISTENING;
    if (state_ == State::kConnected) {
      pollfd probe{fd_, POLLIN, 0};
      bool gone = poll(&probe, 1, 0) == 1 && (probe.revents & POLLHUP);
      return gone ? win::ERROR_NO_DATA : win::ERROR_PIPE_CONNECTED;
    }
    return 0;
  }
  const uint32_t right = kind == Kind::kRead ? win::GENERIC_READ : win::GENERIC_WRITE;
  if ((access_ & (right | win::GENERIC_ALL)) == 0) return win::ERROR_ACCESS_DENIED;
  if (state_ == State::kListening) return win::ERROR_PIPE_LISTENING;
  if (state_ == State::kDisconnected) return win::ERROR_PIPE_NOT_CONNECTED;
  return 0;
}

uint32_t PipeObject::Start(Kind kind, char* buffer, uint32_t count, win::OVERLAPPED* overlapped, uint32_t* bytes) {
  const bool async = overlapped != nullptr && overlapped_;
  Operation local{kind, buffer, count, async ? overlapped : nullptr, ThisThread(), false, 0, 0};
  std::shared_ptr<PollSource> replaced;  // outlives the lock: its last reference may end a pipe
  std::unique_lock<std::mutex> lock(mutex_);
  if (uint32_t refusal = Refusal(kind); refusal != 0) {
    if (async) overlapped->Internal = refusal;
    return refusal;
  }
  if (kind == Kind::kConnect) state_ = State::kListening;
  if (async) {
    overlapped->Internal = win::ERROR_IO_PENDING;
    overlapped->InternalHigh = 0;
    if (overlapped->hEvent != nullptr) win::ResetEvent(overlapped->hEvent);
  }

  std::deque<Operation*>& queue = QueueOf(kind);
  if (queue.empty() && Attempt(&local)) {
    if (kind == Kind::kConnect) {
      // A client was already waiting: a good connection, reported as on
      // Windows, without the event.
      if (async) overlapped->Internal = local.error == 0 ? win::ERROR_PIPE_CONNECTED : local.error;
      return local.error == 0 ? win::ERROR_PIPE_CONNECTED : local.error;
    }
    if (async) {
      overlapped->Internal = local.error;
      overlapped->InternalHigh = local.bytes;
      if (overlapped->hEvent != nullptr && (local.error == 0 || local.error == win::ERROR_MORE_DATA)) {
        win::SetEvent(overlapped->hEvent);
      }
    }
    if (bytes != nullptr) *bytes = local.bytes;
    return local.error;
  }

  Operation* op = async ? new (std::nothrow) Operation(local) : &local;
  if (op == nullptr || !EnsureReactor()) {
    if (op != &local) delete op;
    if (async) overlapped->Internal = win::ERROR_NO_SYSTEM_RESOURCES;
    return win::ERROR_NO_SYSTEM_RESOURCES;
  }
  queue.push_back(op);
  // A read is left to the wait for its event that the issuing thread is
  // about to begin, which polls the socket itself: the reactor is armed
  // once a wait's turn ends with the read still pending, or when its outcome
  // is asked for. A wait that polls the event already may not drive it, and
  // a write or a connect moves what the peer waits for, so those arm it now.
  const bool event = async && overlapped->hEvent != nullptr;
  const bool polled = event && AttachPollSource(overlapped->hEvent, weak_from_this(), &replaced);
  if (kind != Kind::kRead || !event || polled) UpdateReactor();
  if (async) {
    lock.unlock();
    if (replaced) replaced->Replaced();  // a pipe that shared the event
    return win::ERROR_IO_PENDING;
  }

  completed_.wait(lock, [&local] { return local.done; });
  if (bytes != nullptr) *bytes = local.bytes;
  return local.error;
}

uint32_t PipeObject::Read(void* buffer, uint32_t count, win::OVERLAPPED* overlapped, uint32_t* bytes) {
  if (bytes != nullptr) *bytes = 0;
  return Start(Kind::kRead, static_cast<char*>(buffer), count, overlapped, bytes);
}

uint32_t PipeObject::Write(const void* buffer, uint32_t count, win::OVERLAPPED* overlapped, uint32_t* bytes) {
  if (bytes != nullptr) *bytes = 0;
  // Writes only read from the buffer; the operation record has one pointer type.
  return Start(Kind::kWrite, static_cast<char*>(const_cast<void*>(buffer)), count, overlapped, bytes);
}

uint32_t PipeObject::Connect(win::OVERLAPPED* overlapped) {
  return Start(Kind::kConnect, nullptr, 0, overlapped, nullptr);
}

uint32_t PipeObject::Disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == State::kClient) return win::ERROR_INVALID_FUNCTION;
  FailAll(win::ERROR_PIPE_NOT_CONNECTED, true);
  DropConnection();
  state_ = State::kDisconnected;
  return win::ERROR_SUCCESS;
}

uint32_t PipeObject::Result(win::OVERLAPPED* overlapped, uint32_t* bytes, bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (overlapped->Internal == win::ERROR_IO_PENDING) {
    ProgressLocked();
    UpdateReactor();  // a read left to a wait that never came goes on in the background now
  }
  if (overlapped->Internal == win::ERROR_IO_PENDING) {
    if (!wait) return win::ERROR_IO_INCOMPLETE;
    completed_.wait(lock, [overlapped] { return overlapped->Internal != win::ERROR_IO_PENDING; });
  }
  if (bytes != nullptr) *bytes = static_cast<uint32_t>(overlapped->InternalHigh);
  return static_cast<uint32_t>(overlapped->Internal);
}

uint32_t PipeObject::Cancel(const win::OVERLAPPED* overlapped, bool this_thread) {
  const uint64_t thread = this_thread ? ThisThread() : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  bool any = false;
  for (std::deque<Operation*>* queue : {&connects_, &reads_, &writes_}) {
    for (auto it = queue->begin(); it != queue->end();) {
      Operation* op = *it;
      bool chosen = op->overlapped != nullptr &&
                    (thread != 0 ? op->thread == thread : overlapped == nullptr || op->overlapped == overlapped);
      if (!chosen) {
        ++it;
        continue;
      }
      it = queue->erase(it);
      op->error = win::ERROR_OPERATION_ABORTED;
      op->bytes = 0;
      Complete(op);
      any = true;
    }
  }
  if (any) {
    completed_.notify_all();
    UpdateReactor();
  }
  return any ? win::ERROR_SUCCESS : win::ERROR_NOT_FOUND;
}

bool PipeObject::Interest(pollfd* fd, uint64_t* turn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!InterestLocked(fd)) return false;
  const bool in = (fd->events & POLLIN) != 0, out = (fd->events & POLLOUT) != 0;
  *turn = epoch_ << 2 | (in ? 1 : 0) | (out ? 2 : 0);
  turns_in_ += in;
  turns_out_ += out;
  UpdateReactor();  // the waiting thread polls this now, not the reactor
  return true;
}

void PipeObject::Progress(uint64_t turn, bool ready) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (turn >> 2 == epoch_) {
    turns_in_ -= (turn & 1) != 0;
    turns_out_ -= (turn & 2) != 0;
  }
  if (ready) ProgressLocked();
  UpdateReactor();
}

void PipeObject::Replaced() {
  std::lock_guard<std::mutex> lock(mutex_);
  UpdateReactor();  // a read left to waits on that event goes on in the background
}

void PipeObject::ReactorProgress() {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = 0;  // one-shot: the set disarmed the descriptor as it reported it
  ProgressLocked();
  UpdateReactor();
}

bool PipeObject::InterestLocked(pollfd* fd) {
  if (!connects_.empty() && state_ == State::kListening) {
    *fd = pollfd{listener_->fd(), POLLIN, 0};
    return true;
  }
  if (fd_ < 0) return false;
  short events = 0;
  if (!reads_.empty()) events |= POLLIN;
  if (!writes_.empty()) events |= POLLOUT;
  if (events == 0) return false;
  *fd = pollfd{fd_, events, 0};
  return true;
}

void PipeObject::ProgressLocked() {
  bool any = false;
  for (std::deque<Operation*>* queue : {&connects_, &reads_, &writes_}) {
    while (!queue->empty() && Attempt(queue->front())) {
      Operation* op = queue->front();
      queue->pop_front();
      Complete(op);
      any = true;
    }
  }
  if (any) completed_.notify_all();
}

void PipeObject::Complete(Operation* op) {
  if (op->overlapped == nullptr) {
    op->done = true;  // its caller waits on completed_ and reads the outcome
    return;
  }
  op->overlapped->Internal = op->error;
  op->overlapped->InternalHigh = op->bytes;
  if (op->overlapped->hEvent != nullptr) win::SetEvent(op->overlapped->hEvent);
  delete op;
}

void PipeObject::FailAll(uint32_t error, bool synchronous_too) {
  bool any = false;
  for (std::deque<Operation*>* queue : {&connects_, &reads_, &writes_}) {
    for (auto it = queue->begin(); it != queue->end();) {
      Operation* op = *it;
      if (op->overlapped == nullptr && !synchronous_too) {
        ++it;
        continue;
      }
      it = queue->erase(it);
      op->error = error;
      op->bytes = 0;
      Complete(op);
      any = true;
    }
  }
  if (any) completed_.notify_all();
}

void PipeObject::NewEpoch() {
  ++epoch_;
  turns_in_ = 0;
  turns_out_ = 0;
  if (reactor_fd_ >= 0) ReleaseReactorFd();
}

bool PipeObject::EnsureReactor() {
  if (reactor_ == nullptr && (reactor_ = PipeReactor::Get()) == nullptr) return false;
  if (token_ == 0) token_ = reactor_->Enroll(weak_from_this());
  return true;
}

void PipeObject::UpdateReactor() {
  if (reactor_ == nullptr) return;  // nothing has ever waited here
  pollfd want;
  short need = 0;
  if (InterestLocked(&want)) {
    need = want.events;
    if (turns_in_ > 0) need &= ~POLLIN;
    if (turns_out_ > 0) need &= ~POLLOUT;
  }
  if (need == 0) {
    // Out of the set, not only disarmed: a descriptor in an epoll set makes
    // every record that reaches it call into the set.
    if (reactor_fd_ >= 0) ReleaseReactorFd();
    return;
  }
  if (reactor_fd_ >= 0) {
    if (need != armed_) reactor_->Arm(reactor_fd_, token_, need);
    armed_ = need;
    return;
  }
  // Without a connection only a connect waits, on the listener that every
  // instance of the pipe shares: each puts a duplicate of its own in the set.
  const bool listening = want.fd != fd_;
  const int fd = listening ? fcntl(want.fd, F_DUPFD_CLOEXEC, 0) : fd_;
  if (fd >= 0 && reactor_->Add(fd, token_, need)) {
    reactor_fd_ = fd;
    reactor_fd_owned_ = listening;
    armed_ = need;
    return;
  }
  if (fd >= 0 && listening) close(fd);
  // Nothing would ever complete what waits: it fails now.
  FailAll(win::ERROR_NO_SYSTEM_RESOURCES, true);
}

void PipeObject::ReleaseReactorFd() {
  reactor_->Remove(reactor_fd_);  // before the descriptor closes: the set keys on the file, not the number
  if (reactor_fd_owned_) close(reactor_fd_);
  reactor_fd_ = -1;
  reactor_fd_owned_ = false;
  armed_ = 0;
}

void PipeObject::DropConnection() {
  NewEpoch();
  if (fd_ >= 0) {
    shutdown(fd_, SHUT_RDWR);  // the peer sees the end now, even while a wait still polls this descriptor
    close(fd_);
    fd_ = -1;
  }
  rest_.clear();
  rest_at_ = 0;
}

bool PipeObject::Attempt(Operation* op) {
  switch (op->kind) {
    case Kind::kRead:
      return AttemptRead(op);
    case Kind::kWrite:
      return AttemptWrite(op);
    case Kind::kConnect:
      break;
  }
  return AttemptAccept(op);
}

bool PipeObject::AttemptRead(Operation* op) {
  if (rest_at_ < rest_.size()) {
    const size_t left = rest_.size() - rest_at_;
    const size_t taken = std::min<size_t>(left, op->count);
    if (taken > 0) std::memcpy(op->buffer, rest_.data() + rest_at_, taken);
    op->bytes = static_cast<uint32_t>(taken);
    if (taken == left) {
      if (rest_.capacity() > kSpillKept) {
        std::vector<char>().swap(rest_);  // a large message's memory goes with it
      } else {
        rest_.clear();
      }
      rest_at_ = 0;
      op->error = 0;
    } else {
      rest_at_ += taken;
      op->error = win::ERROR_MORE_DATA;
    }
    return true;
  }
  if (fd_ < 0) {
    op->error = win::ERROR_PIPE_NOT_CONNECTED;
    return true;
  }

  // The whole record in one call: what the buffer cannot hold lands in the
  // thread's spill and is kept for the next reads, as a message-mode pipe
  // does. A small read takes all of it into the spill with the plain call
  // and copies it out, which costs less than a vector of parts.
  char* spill = Spill();
  if (spill == nullptr) {
    op->error = win::ERROR_NO_SYSTEM_RESOURCES;
    return true;
  }
  const bool small = op->count <= kSmallRecord;
  char mark = 0;
  const char* tail;  // the part beyond the buffer's
  ssize_t size;
  if (small) {
    do {
      size = recv(fd_, spill, 1 + size_t{kMaxMessage}, MSG_DONTWAIT | MSG_TRUNC);
    } while (size < 0 && errno == EINTR);
    mark = size > 0 ? spill[0] : 0;
    tail = spill + 1 + op->count;
  } else {
    // MSG_TRUNC: the call answers the record's full size.
    const size_t room = op->count < kMaxMessage ? kMaxMessage - op->count : 0;
    iovec parts[3] = {{&mark, 1}, {op->buffer, op->count}, {spill, room}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = room > 0 ? 3 : 2;
    do {
      size = recvmsg(fd_, &message, MSG_DONTWAIT | MSG_TRUNC);
    } while (size < 0 && errno == EINTR);
    tail = spill;
  }
  if (size < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    op->error = ReceiveError(errno);
    return true;
  }
  if (size == 0) {  // every record has its mark, so this is the end of the connection
    op->error = win::ERROR_BROKEN_PIPE;
    return true;
  }
  // A record larger than any message (which has lost its tail here when it
  // was larger than the read and the spill) or without its mark comes from
  // no end of this layer: it is refused whole, never taken cut.
  const size_t payload = static_cast<size_t>(size) - 1;
  if (payload > kMaxMessage || mark != kRecordMark) {
    op->error = win::ERROR_INVALID_DATA;
    return true;
  }
  const size_t head = std::min<size_t>(payload, op->count);
  if (small && head > 0) std::memcpy(op->buffer, spill + 1, head);  // a read of 0 bytes may have no buffer
  if (payload <= op->count) {
    op->bytes = static_cast<uint32_t>(payload);
    op->error = 0;
    return true;
  }
  const size_t over = payload - op->count;
  try {
    rest_.assign(tail, tail + over);
  } catch (const std::bad_alloc&) {
    op->error = win::ERROR_NO_SYSTEM_RESOURCES;
    return true;
  }
  rest_at_ = 0;
  const size_t touched = small ? static_cast<size_t>(size) : over;
  if (touched > kSpillKept) madvise(spill, touched, MADV_DONTNEED);  // gives the pages back
  op->bytes = op->count;
  op->error = win::ERROR_MORE_DATA;
  return true;
}

bool PipeObject::AttemptWrite(Operation* op) {
  if (fd_ < 0) {
    op->error = win::ERROR_PIPE_NOT_CONNECTED;
    return true;
  }
  if (op->count > kMaxMessage) {  // as the socket refuses a record above its limit
    op->error = win::ERROR_NO_SYSTEM_RESOURCES;
    return true;
  }
  ssize_t sent;
  if (op->count <= kSmallRecord) {  // copied behind its mark: the plain call costs less
    char record[1 + kSmallRecord];
    record[0] = kRecordMark;
    if (op->count > 0) std::memcpy(record + 1, op->buffer, op->count);
    do {
      sent = send(fd_, record, 1 + size_t{op->count}, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
  } else {
    char mark = kRecordMark;
    iovec parts[2] = {{&mark, 1}, {op->buffer, op->count}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    do {
      sent = sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
  }
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    op->error = errno == EMSGSIZE || errno == ENOMEM || errno == ENOBUFS ? win::ERROR_NO_SYSTEM_RESOURCES
                                                                         : win::ERROR_NO_DATA;
    return true;
  }
  op->bytes = op->count;  // a record goes whole or not at all
  op->error = 0;
  return true;
}

bool PipeObject::AttemptAccept(Operation* op) {
  for (;;) {
    int fd = accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      op->error = win::ERROR_NO_SYSTEM_RESOURCES;
      return true;
    }
    if (!PeerIsSameUser(fd)) {
      close(fd);  // another user's client never reaches the server
      win::OutputDebugStringA("pipe: refused a client of another user");
      continue;
    }
    RaiseRecordLimit(fd);
    NewEpoch();  // from the listener to the connection
    fd_ = fd;
    state_ = State::kConnected;
    op->error = 0;
    return true;
  }
}

}  // namespace nimbrel::platform
