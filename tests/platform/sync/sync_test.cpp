/*
 * Exercises events, semaphores, thread handles and the waits that take them, first through the
 * Windows-style calls and then through the kernel objects beneath. Most tests set up a known
 * state, poll with a zero timeout and compare the result, so a successful wait also consumes an
 * auto-reset signal or a semaphore count. Tests with threads use events, promises or joins to fix
 * the order that matters. The last ones join socket descriptors to waits, directly as an object or
 * through a source attached to an event.
 */
#include "platform/sync/sync.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/sync/KernelObject.h"

namespace {

using namespace win;

// Owns a handle and closes it at the end of the scope, skipping null so that a failed creation can
// be held too. It is passed to calls through its conversion; a copy would close the same handle a
// second time.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h != nullptr) CloseHandle(h);
  }
  operator HANDLE() const { return h; }
};

TEST(Sync, EventStates) {
  // Each row: kind and start state, then the result of a poll, SetEvent, two
  // polls, ResetEvent, one poll.
  struct Case {
    bool manual, initial;
    uint32_t first, after_set_1, after_set_2, after_reset;
  } cases[] = {
      {true, true, WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {true, false, WAIT_TIMEOUT, WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {false, true, WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {false, false, WAIT_TIMEOUT, WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  // Take the auto-reset row that starts set: the first poll consumes the signal, the two sets
  // leave a single one, the next poll consumes that, and the one after times out. In the manual
  // rows the signal lasts until ResetEvent.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "manual " << c.manual << " initial " << c.initial);
    Handle e(CreateEventW(nullptr, c.manual, c.initial, nullptr));
    ASSERT_NE(e.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.first);
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(SetEvent(e));  // a second set adds nothing
    EXPECT_EQ(WaitForSingleObject(e, 0), c.after_set_1);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.after_set_2);
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), c.after_reset);
  }
}

TEST(Sync, TimeOutWaitsAtLeastTheTime) {
  Handle e(CreateEventW(nullptr, true, false, nullptr));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(e, 60), WAIT_TIMEOUT);
  // Only the lower bound is checked, since a busy machine may wake the thread arbitrarily late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
}

TEST(Sync, WaitAnyAnswersTheLowestSignalledIndexAndTakesOnlyIt) {
  Handle a(CreateEventW(nullptr, false, false, nullptr));
  Handle b(CreateEventW(nullptr, false, true, nullptr));
  Handle c(CreateEventW(nullptr, false, true, nullptr));
  HANDLE all[] = {a, b, c};
  // Here a is unset while b and c are set, so index 1 is answered and only b is reset. The second
  // wait then finds c at index 2, and the third finds nothing left, which also proves that the
  // first did not consume c.
  EXPECT_EQ(WaitForMultipleObjects(3, all, false, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, all, false, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjectsEx(3, all, false, 20, true), WAIT_TIMEOUT);
}

TEST(Sync, BlockedWaitWakesWhenAnotherThreadSets) {
  Handle quit(CreateEventW(nullptr, true, false, nullptr));
  Handle work(CreateEventW(nullptr, false, false, nullptr));
  HANDLE both[] = {quit, work};
  std::atomic<uint32_t> seen{0};
  std::thread waiter([&] { seen = WaitForMultipleObjects(2, both, false, INFINITE); });
  // The pause lets the waiter block first. If it is slower than that, the auto-reset event stays
  // set until the wait takes it, so the result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  SetEvent(work);
  waiter.join();
  EXPECT_EQ(seen.load(), WAIT_OBJECT_0 + 1);
}

TEST(Sync, AutoResetSetReleasesExactlyOneWaiter) {
  Handle e(CreateEventW(nullptr, false, false, nullptr));
  std::atomic<int> woken{0}, timed_out{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      uint32_t r = WaitForSingleObject(e, 300);
      (r == WAIT_OBJECT_0 ? woken : timed_out)++;
    });
  }
  // No waiter needs to be blocked yet: the signal stays until one of them takes it. The other
  // three then run out their 300 ms, giving one woken and three timed out.
  SetEvent(e);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(timed_out.load(), 3);
}

TEST(Sync, SemaphoreCountsAndRefusesPastItsMaximum) {
  Handle s(CreateSemaphoreW(nullptr, 0, 1, nullptr));
  ASSERT_NE(s.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(s, 100), WAIT_TIMEOUT);
  // Starting at -1 makes the expected 0 prove that the call wrote the previous count.
  int32_t previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(previous, 0);
  // The count is already at its maximum of 1. The refused release must leave it there, so exactly
  // one of the two polls below succeeds.
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);

  Handle many(CreateSemaphoreW(nullptr, 2, 5, nullptr));
  // 2 + 3 reaches the maximum of 5 exactly and is allowed; five polls then drain it and the sixth
  // times out.
  ASSERT_TRUE(ReleaseSemaphore(many, 3, &previous));
  EXPECT_EQ(previous, 2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(WaitForSingleObject(many, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(many, 0), WAIT_TIMEOUT);
}

TEST(Sync, ThreadHandleIsSignalledWhenTheRoutineReturns) {
  struct Shared {
    HANDLE go;
    std::atomic<uint32_t> id{0};
  } shared{CreateEventW(nullptr, true, false, nullptr)};
  uint32_t id = 0;
  Handle t(CreateThread(
      nullptr, 0,
      [](void* p) -> uint32_t {
        auto* s = static_cast<Shared*>(p);
        s->id = GetCurrentThreadId();
        // Holds the routine open until the test sets the event, so the handle can be observed
        // while the thread is certainly still running.
        WaitForSingleObject(s->go, INFINITE);
        return 0;
      },
      &shared, 0, &id));
  ASSERT_NE(t.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT);
  SetEvent(shared.go);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  // The thread stored its own id before returning, and the wait above has seen it end, so both
  // values are final here.
  EXPECT_EQ(id, shared.id.load());
  EXPECT_NE(id, GetCurrentThreadId());
  // Closed last, because the thread waits on this event until it is released.
  CloseHandle(shared.go);
}

// A thread is not gone when its routine returns: its thread-local
// destructors still run on it. The handle waits for them.
struct ExitWork {
  // A thread-local destructor takes no arguments, so the test passes its promise and future
  // through these static pointers. They refer to locals of the test, which must outlive the
  // thread's exit.
  static std::promise<void>* started;
  static std::shared_future<void>* release;
  // Stays false on a thread that does not opt in, so its destructor returns without touching the
  // pointers.
  bool armed = false;
  ~ExitWork() {
    if (!armed) return;
    started->set_value();
    release->wait();
  }
};
std::promise<void>* ExitWork::started = nullptr;
std::shared_future<void>* ExitWork::release = nullptr;
thread_local ExitWork tExitWork;

TEST(Sync, ThreadHandleIsSignalledOnlyOnceTheThreadIsGone) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  ExitWork::started = &started;
  ExitWork::release = &released;
  Handle t(CreateThread(
      nullptr, 0,
      [](void*) -> uint32_t {
        // The first use constructs this thread's own instance, which registers the destructor to
        // run after the routine returns.
        tExitWork.armed = true;
        return 0;
      },
      nullptr, 0, nullptr));
  ASSERT_NE(t.h, nullptr);
  // The routine has returned; the thread still runs its exit work.
  started.get_future().wait();
  // The destructor has reported in and now blocks on the release future, so the thread cannot have
  // ended and the handle must be unsignalled.
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  release.set_value();
  // This wait also keeps the promise and future alive until the destructor has finished with them.
  EXPECT_EQ(WaitForSingleObject(t, 30000), WAIT_OBJECT_0);
}

TEST(Sync, FailuresGiveWindowsErrors) {
  // Held as a plain HANDLE because a row below closes it; a guard would close it again.
  HANDLE e = CreateEventW(nullptr, true, false, nullptr);
  Handle s(CreateSemaphoreW(nullptr, 1, 1, nullptr));
  HANDLE pair[] = {e, s};
  // Rows run in order (the closing rows depend on it); each call must fail
  // and leave the error of its row.
  struct Case {
    const char* what;
    // Returns true when the call succeeded, so each row is expected to give false. The "close
    // once" row inverts this: its close must succeed, leaving ERROR_SUCCESS and a dead handle for
    // the rows after it.
    std::function<bool()> call;
    uint32_t error;
  } cases[] = {
      {"named event", [] { return CreateEventW(nullptr, true, false, u"x") != nullptr; }, ERROR_NOT_SUPPORTED},
      {"named semaphore", [] { return CreateSemaphoreW(nullptr, 0, 1, u"x") != nullptr; }, ERROR_NOT_SUPPORTED},
      {"initial above maximum", [] { return CreateSemaphoreW(nullptr, 2, 1, nullptr) != nullptr; },
       ERROR_INVALID_PARAMETER},
      {"suspended thread",
       [] { return CreateThread(nullptr, 0, [](void*) -> uint32_t { return 0; }, nullptr, 4, nullptr) != nullptr; },
       ERROR_INVALID_PARAMETER},
      {"set a semaphore", [&] { return SetEvent(s); }, ERROR_INVALID_HANDLE},
      {"release an event", [&] { return ReleaseSemaphore(e, 1, nullptr); }, ERROR_INVALID_HANDLE},
      {"release nothing", [&] { return ReleaseSemaphore(s, 0, nullptr); }, ERROR_INVALID_PARAMETER},
      {"wait all", [&] { return WaitForMultipleObjects(2, pair, true, 0) != WAIT_FAILED; }, ERROR_NOT_SUPPORTED},
      {"wait on none", [&] { return WaitForMultipleObjects(0, pair, false, 0) != WAIT_FAILED; },
       ERROR_INVALID_PARAMETER},
      {"wait on null", [] { return WaitForSingleObject(nullptr, 0) != WAIT_FAILED; }, ERROR_INVALID_HANDLE},
      {"close the invalid value", [] { return CloseHandle(INVALID_HANDLE_VALUE); }, ERROR_INVALID_HANDLE},
      {"close once", [&] { return !CloseHandle(e); }, ERROR_SUCCESS},
      {"close twice", [&] { return CloseHandle(e); }, ERROR_INVALID_HANDLE},
      {"wait on a closed handle", [&] { return WaitForSingleObject(e, 0) != WAIT_FAILED; }, ERROR_INVALID_HANDLE},
      {"wait on a list with a closed handle", [&] { return WaitForMultipleObjects(2, pair, false, 0) != WAIT_FAILED; },
       ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    // Cleared before each call so that an error left by the previous row cannot satisfy this one.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

TEST(Sync, CreationFaultHook) {
  // The hook answers each creation with an error code, which must come back as a null handle and
  // as the last error.
  win::testing::SetSyncFaultHook([](std::string_view) { return ERROR_NOT_ENOUGH_MEMORY; });
  EXPECT_EQ(CreateEventW(nullptr, true, false, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 1, nullptr), nullptr);
  // An empty function removes the hook; left in place, it would make creations in later tests fail
  // as well.
  win::testing::SetSyncFaultHook({});
  Handle e(CreateEventW(nullptr, true, false, nullptr));
  EXPECT_NE(e.h, nullptr);
}

// A descriptor-backed object, as the pipe module makes for its sockets:
// waitable together with events.
class ReadableSocket : public nimbrel::platform::KernelObject {
 public:
  // Borrows the descriptor, which the test closes itself.
  explicit ReadableSocket(int fd) : fd_(fd) {}
  int PollFd() const override { return fd_; }
  // Asks without blocking and reads nothing, so the object stays signalled for as long as the data
  // is unread, much like a manual-reset event.
  bool TryAcquire() override {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  int fd_;
};

TEST(Sync, EventsAndDescriptorsWaitTogether) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  Handle io(nimbrel::platform::InsertHandle(std::make_shared<ReadableSocket>(sv[0])));
  Handle closing(CreateEventW(nullptr, true, false, nullptr));
  HANDLE both[] = {io, closing};
  EXPECT_EQ(WaitForMultipleObjects(2, both, false, 0), WAIT_TIMEOUT);

  // The event's descriptor is ready while a wait polls the set event, and
  // quiet otherwise (a set nobody waits for makes no system call).
  std::shared_ptr<nimbrel::platform::KernelObject> event = nimbrel::platform::ReferenceHandle(closing);
  pollfd p{event->PollFd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);

  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(write(sv[1], "x", 1), 1);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, both, false, 5000), WAIT_OBJECT_0);
  writer.join();

  SetEvent(closing);
  EXPECT_EQ(poll(&p, 1, 0), 0);
  event->BeginPoll();
  EXPECT_EQ(poll(&p, 1, 0), 1);
  event->EndPoll();
  // The byte was never read, so the socket is still ready along with the event. With both
  // signalled, the event wins by standing first.
  HANDLE event_first[] = {closing, io};
  EXPECT_EQ(WaitForMultipleObjects(2, event_first, false, 0), WAIT_OBJECT_0);
  close(sv[0]);
  close(sv[1]);
}

// Sets its event once its socket is readable, as a pipe completes an
// overlapped read.
class SocketSource : public nimbrel::platform::PollSource {
 public:
  SocketSource(int fd, HANDLE event) : fd_(fd), event_(event) {}
  // Called as a wait starts to poll: it names the descriptor to watch and numbers the turn, which
  // Progress receives back.
  bool Interest(pollfd* fd, uint64_t* turn) override {
    *fd = pollfd{fd_, POLLIN, 0};
    *turn = ++begun;
    return true;
  }
  void Progress(uint64_t turn, bool ready) override {
    // The numbers agree only if no other turn began in between; a second Interest before this call
    // would have raised begun.
    EXPECT_EQ(turn, static_cast<uint64_t>(begun.load()));  // one wait, one turn at a time
    ++ended;
    if (!ready) return;
    ++progressed;
    SetEvent(event_);
  }
  // Outside a wait begun and ended must be equal, as each turn is closed whether or not the socket
  // was ready; progressed counts just the ready ones.
  std::atomic<int> begun{0}, ended{0}, progressed{0};

 private:
  int fd_;
  HANDLE event_;
};

TEST(Sync, AWaitDrivesTheEventsPollSource) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  Handle done(CreateEventW(nullptr, true, false, nullptr));
  auto source = std::make_shared<SocketSource>(sv[0], done);
  std::shared_ptr<nimbrel::platform::PollSource> replaced;
  EXPECT_FALSE(nimbrel::platform::AttachPollSource(done, source, &replaced));  // no wait polls it
  EXPECT_FALSE(replaced);
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_TIMEOUT);
  // A wait that gives up ends its turn, the socket not being ready.
  EXPECT_EQ(WaitForSingleObject(done, 20), WAIT_TIMEOUT);
  EXPECT_GE(source->begun.load(), 1);
  EXPECT_EQ(source->ended.load(), source->begun.load());
  EXPECT_EQ(source->progressed.load(), 0);
  // Nobody but the waiting thread watches the socket.
  std::thread writer([&] { ASSERT_EQ(write(sv[1], "x", 1), 1); });
  // The wait polls the socket itself and calls Progress, which sets the very event being waited
  // for and so completes the same wait.
  EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
  writer.join();
  EXPECT_GE(source->progressed.load(), 1);
  EXPECT_EQ(source->ended.load(), source->begun.load());
  // Another source takes its place and hands the old one back; the same one
  // again replaces nothing.
  auto other = std::make_shared<SocketSource>(sv[0], done);
  EXPECT_FALSE(nimbrel::platform::AttachPollSource(done, other, &replaced));
  EXPECT_EQ(replaced, source);
  // Clears the output for the next check and drops a reference that would otherwise keep the first
  // source alive.
  replaced.reset();
  EXPECT_FALSE(nimbrel::platform::AttachPollSource(done, other, &replaced));
  EXPECT_FALSE(replaced);
  other.reset();
  // The source is held weakly: once gone, the event waits alone.
  source.reset();
  // Progress left this manual-reset event set, so it must be cleared first. The socket still holds
  // its unread byte, so a source that was still attached could signal the event again.
  ResetEvent(done);
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_TIMEOUT);
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
