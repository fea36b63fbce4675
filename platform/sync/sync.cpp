#include "platform/sync/sync.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/sync/KernelObject.h"

namespace win {
namespace {

using nimbrel::platform::InsertHandle;
using nimbrel::platform::KernelObject;
using nimbrel::platform::PollSource;
using nimbrel::platform::ReferenceHandle;
using nimbrel::platform::ReferenceHandleAs;

// Never destroyed: threads still running at exit may ask.
internal::FaultHookSlot<>& Faults() {
  static auto* slot = new internal::FaultHookSlot<>;
  return *slot;
}

// True when the test hook fails this creation (the error is then set).
bool CreationFaulted(std::string_view call) {
  uint32_t error = Faults().Ask(call);
  if (error == ERROR_SUCCESS) return false;
  SetLastError(error);
  return true;
}

// An eventfd that is readable exactly while its owner is signalled. The
// owner keeps the state under its own lock and calls Raise/Lower on changes.
class SignalFd {
 public:
  SignalFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~SignalFd() {
    if (fd_ >= 0) close(fd_);
  }
  SignalFd(const SignalFd&) = delete;
  SignalFd& operator=(const SignalFd&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Raise() {
    uint64_t one = 1;
    while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  void Lower() {
    uint64_t value;
    while (read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
    }
  }

 private:
  int fd_;
};

// Its eventfd is raised only while a wait polls it and the event is set,
// so a set and a reset that nobody waits for cost no system call.
class EventObject : public KernelObject {
 public:
  EventObject(bool manual_reset, bool initial) : manual_(manual_reset), signalled_(initial) {}
  bool valid() const { return fd_.valid(); }

  int PollFd() const override { return fd_.fd(); }
  bool TryAcquire() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!signalled_) return false;
    if (!manual_) {
      signalled_ = false;
      LowerLocked();
    }
    return true;
  }
  void BeginPoll() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pollers_;
    if (signalled_) RaiseLocked();
  }
  void EndPoll() override {
    std::lock_guard<std::mutex> lock(mutex_);
    --pollers_;
  }
  std::shared_ptr<PollSource> Source() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return source_.lock();
  }

  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (signalled_) return;
    signalled_ = true;
    if (pollers_ > 0) RaiseLocked();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
    LowerLocked();
  }
  // True when a wait polls the event now (it may have asked for the source
  // before this call); a wait that begins later drives the new source.
  bool SetSource(std::weak_ptr<PollSource> source, std::shared_ptr<PollSource>* replaced) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<PollSource> previous = source_.lock();
    if (previous && previous != source.lock()) *replaced = std::move(previous);
    source_ = std::move(source);
    return pollers_ > 0;
  }

 private:
  void RaiseLocked() {
    if (raised_) return;
    fd_.Raise();
    raised_ = true;
  }
  void LowerLocked() {
    if (!raised_) return;
    fd_.Lower();
    raised_ = false;
  }

  const bool manual_;
  std::mutex mutex_;
  bool signalled_;
  bool raised_ = false;  // the eventfd is readable
  int pollers_ = 0;
  std::weak_ptr<PollSource> source_;
  SignalFd fd_;
};

class SemaphoreObject : public KernelObject {
 public:
  SemaphoreObject(int32_t initial, int32_t maximum) : count_(initial), maximum_(maximum) {
    if (count_ > 0) fd_.Raise();
  }
  bool valid() const { return fd_.valid(); }

  int PollFd() const override { return fd_.fd(); }
  bool TryAcquire() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0) return false;
    if (--count_ == 0) fd_.Lower();
    return true;
  }
  uint32_t Release(int32_t release_count, int32_t* previous) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (release_count > maximum_ - count_) return ERROR_TOO_MANY_POSTS;
    if (previous != nullptr) *previous = count_;
    if (count_ == 0) fd_.Raise();
    count_ += release_count;
    return ERROR_SUCCESS;
  }

 private:
  std::mutex mutex_;
  int32_t count_;
  const int32_t maximum_;
  SignalFd fd_;
};

// Signalled once the thread has ended (see ThreadReaper).
class ThreadObject : public KernelObject {
 public:
  bool valid() const { return fd_.valid(); }
  int PollFd() const override { return fd_.fd(); }
  bool TryAcquire() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }
  void Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    fd_.Raise();
  }

  // Start handshake: the creator waits for the id the thread reports.
  void ReportId(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    id_ = id;
    id_known_.notify_all();
  }
  uint32_t WaitForId() {
    std::unique_lock<std::mutex> lock(mutex_);
    id_known_.wait(lock, [this] { return id_ != 0; });
    return id_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable id_known_;
  uint32_t id_ = 0;
  bool finished_ = false;
  SignalFd fd_;
};

// Joins each thread as it hands itself over at its end, and only then
// signals its handle. A thread is not gone when its routine returns: its
// thread-local destructors, the C library's and a sanitizer's exit work
// still run on it. A program that waited for its threads' handles can thus
// exit without one of them still going away. Made on the first
// CreateThread, never destroyed (threads may end while the program exits);
// its own thread waits for work for the rest of the process.
class ThreadReaper {
 public:
  // Null when its thread cannot be made (the next call tries again).
  static ThreadReaper* Get() {
    static auto* mutex = new std::mutex;
    static ThreadReaper* reaper = nullptr;
    std::lock_guard<std::mutex> lock(*mutex);
    if (reaper == nullptr) {
      auto* made = new ThreadReaper;
      try {
        std::thread([made] { made->Run(); }).detach();
        reaper = made;
      } catch (const std::system_error&) {
        delete made;
      }
    }
    return reaper;
  }

  // The last call of an ending thread: `self` is itself.
  void Ended(pthread_t self, std::shared_ptr<ThreadObject> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_.emplace_back(self, std::move(object));
    work_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::pair<pthread_t, std::shared_ptr<ThreadObject>> next;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [this] { return !ended_.empty(); });
        next = std::move(ended_.front());
        ended_.pop_front();
      }
      pthread_join(next.first, nullptr);
      next.second->Finish();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::pair<pthread_t, std::shared_ptr<ThreadObject>>> ended_;
};

struct ThreadStart {
  std::shared_ptr<ThreadObject> object;  // the thread holds it, so closing the handle early is harmless
  LPTHREAD_START_ROUTINE start;
  void* parameter;
  ThreadReaper* reaper;
};

void* RunThread(void* raw) {
  std::unique_ptr<ThreadStart> run(static_cast<ThreadStart*>(raw));
  run->object->ReportId(GetCurrentThreadId());
  run->start(run->parameter);
  run->reaper->Ended(pthread_self(), std::move(run->object));
  return nullptr;
}

template <class T>
HANDLE Publish(std::shared_ptr<T> object) {
  if (!object->valid()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return InsertHandle(std::move(object));
}

}  // namespace

HANDLE CreateEventW(SECURITY_ATTRIBUTES*, bool manual_reset, bool initial_state, const char16_t* name) {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (CreationFaulted("CreateEventW")) return nullptr;
  return Publish(std::make_shared<EventObject>(manual_reset, initial_state));
}

bool SetEvent(HANDLE event) {
  auto object = ReferenceHandleAs<EventObject>(event);
  if (!object) return false;
  object->Set();
  return true;
}

bool ResetEvent(HANDLE event) {
  auto object = ReferenceHandleAs<EventObject>(event);
  if (!object) return false;
  object->Reset();
  return true;
}

HANDLE CreateSemaphoreW(SECURITY_ATTRIBUTES*, int32_t initial_count, int32_t maximum_count, const char16_t* name) {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (CreationFaulted("CreateSemaphoreW")) return nullptr;
  return Publish(std::make_shared<SemaphoreObject>(initial_count, maximum_count));
}

bool ReleaseSemaphore(HANDLE semaphore, int32_t release_count, int32_t* previous_count) {
  auto object = ReferenceHandleAs<SemaphoreObject>(semaphore);
  if (!object) return false;
  if (release_count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  uint32_t error = object->Release(release_count, previous_count);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return false;
  }
  return true;
}

HANDLE CreateThread(SECURITY_ATTRIBUTES*, size_t, LPTHREAD_START_ROUTINE start, void* parameter, uint32_t flags,
                    uint32_t* thread_id) {
  if (start == nullptr || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (CreationFaulted("CreateThread")) return nullptr;
  auto object = std::make_shared<ThreadObject>();
  if (!object->valid()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ThreadReaper* reaper = ThreadReaper::Get();
  if (reaper == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE handle = InsertHandle(object);
  if (handle == nullptr) return nullptr;
  auto run = std::make_unique<ThreadStart>(ThreadStart{object, start, parameter, reaper});
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &RunThread, run.get()) != 0) {
    CloseHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  run.release();  // the thread's now
  uint32_t id = object->WaitForId();
  if (thread_id != nullptr) *thread_id = id;
  return handle;
}

uint32_t WaitForSingleObject(HANDLE handle, uint32_t milliseconds) {
  return WaitForMultipleObjectsEx(1, &handle, false, milliseconds, false);
}

uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool wait_all, uint32_t milliseconds) {
  return WaitForMultipleObjectsEx(count, handles, wait_all, milliseconds, false);
}

uint32_t WaitForMultipleObjectsEx(uint32_t count, const HANDLE* handles, bool wait_all, uint32_t milliseconds,
                                  bool) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (wait_all) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  std::shared_ptr<KernelObject> objects[MAXIMUM_WAIT_OBJECTS];
  // The objects' descriptors, then those of their poll sources.
  pollfd fds[2 * MAXIMUM_WAIT_OBJECTS];
  std::shared_ptr<PollSource> sources[MAXIMUM_WAIT_OBJECTS];
  uint64_t turns[MAXIMUM_WAIT_OBJECTS];
  for (uint32_t i = 0; i < count; ++i) {
    objects[i] = ReferenceHandle(handles[i]);
    if (!objects[i]) return WAIT_FAILED;
    if (uint32_t error = objects[i]->WaitError(); error != ERROR_SUCCESS) {
      SetLastError(error);
      return WAIT_FAILED;
    }
    fds[i] = pollfd{objects[i]->PollFd(), objects[i]->PollEvents(), 0};
  }

  using Clock = std::chrono::steady_clock;
  const bool forever = milliseconds == INFINITE;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
  for (;;) {
    for (uint32_t i = 0; i < count; ++i) {
      if (objects[i]->TryAcquire()) return WAIT_OBJECT_0 + i;
    }
    int timeout = -1;
    if (!forever) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return WAIT_TIMEOUT;
      timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    uint32_t polled = count;
    uint32_t driven = 0;
    for (uint32_t i = 0; i < count; ++i) {
      objects[i]->BeginPoll();
      if (std::shared_ptr<PollSource> source = objects[i]->Source();
          source && source->Interest(&fds[polled], &turns[driven])) {
        sources[driven++] = std::move(source);
        ++polled;
      }
    }
    const int ready = poll(fds, polled, timeout);
    const int error = errno;
    // Before the sources make progress: an event they set now is seen by
    // TryAcquire, and needs no descriptor raised for a poll that is over.
    for (uint32_t i = 0; i < count; ++i) objects[i]->EndPoll();
    for (uint32_t i = 0; i < driven; ++i) {
      sources[i]->Progress(turns[i], ready > 0 && fds[count + i].revents != 0);
      sources[i].reset();
    }
    if (ready < 0 && error != EINTR) {
      SetLastError(error == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
}

}  // namespace win

bool nimbrel::platform::AttachPollSource(win::HANDLE event, std::weak_ptr<PollSource> source,
                                         std::shared_ptr<PollSource>* replaced) {
  auto object = std::dynamic_pointer_cast<win::EventObject>(ReferenceHandle(event));
  return object && object->SetSource(std::move(source), replaced);
}

namespace win {

namespace testing {
void SetSyncFaultHook(FaultHook hook) { Faults().Set(std::move(hook)); }
}  // namespace testing

}  // namespace win
