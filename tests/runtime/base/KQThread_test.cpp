/*
 * Checks running a task on a platform thread, from start through join or detachment, and the
 * counting semaphore used for signalling between threads. Gate's semaphores hold a thread at known
 * points, so a test can look at the running and ended states without relying on timing. Debugger
 * output and thread-creation failures go through hooks that a test installs and has to take out
 * again. A KQThread is given its target with a flag: 1 hands over ownership, 0 leaves the target
 * to the caller.
 */
#include "runtime/base/KQThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/sync/sync.h"
#include "runtime/base/KQException.h"
#include "runtime/base/KQSemaphore.h"

namespace {

// Collects the debugger output while it lives.
class DebugCapture {
 public:
  DebugCapture() {
    // The callback may run on a started thread while the test reads the text, hence the lock. It
    // holds this, so the object must outlive its registration.
    win::testing::SetDebugOutputSink([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(text).append("\n");
    });
  }
  // Removes the sink while mutex_ and text_ still exist, because members are destroyed only after
  // this body.
  ~DebugCapture() { win::testing::SetDebugOutputSink({}); }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// A task that reports it started, then waits for leave.post().
class Gate : public KQRunnable {
 public:
  explicit Gate(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
  ~Gate() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }
  void run() override {
    started.post();
    // Waits without limit: a test that starts this task must post leave, or a later join would
    // never return.
    leave.wait(win::INFINITE);
    finished.post();
  }
  KQSemaphore started{0, 1};
  KQSemaphore leave{0, 1};
  KQSemaphore finished{0, 1};

 private:
  // Borrowed and may be null; the counter has to outlive the gate.
  std::atomic<int>* destroyed_;
};

TEST(KQRunnable, RequestStopAnswersThePreviousFlag) {
  KQThread task;
  EXPECT_EQ(task.isStopRequested(), 0u);
  EXPECT_EQ(task.requestStop(), 0u);
  EXPECT_EQ(task.requestStop(), 1u);
  EXPECT_EQ(task.isStopRequested(), 1u);
}

TEST(KQThread, StatesFromIdleToJoined) {
  Gate gate;
  // The gate lives on the stack, so it must not be handed over: 0 keeps the thread from deleting
  // it.
  KQThread thread(&gate, 0);
  EXPECT_TRUE(thread.tryJoin());  // never started
  ASSERT_NE(thread.start(), nullptr);
  // Makes sure the task is inside run() before the running state is checked.
  ASSERT_EQ(gate.started.wait(5000), 0u);
  EXPECT_FALSE(thread.tryJoin());           // running
  EXPECT_EQ(thread.start(), nullptr);       // not a second thread while it runs
  gate.leave.post();
  // finished is posted from within run(), slightly before the thread has ended, so the loop below
  // may need several polls.
  ASSERT_EQ(gate.finished.wait(5000), 0u);
  while (!thread.tryJoin()) win::Sleep(1);  // ended: joined by the poll
  thread.join();                            // nothing left to join
  EXPECT_TRUE(thread.tryJoin());

  // An ended thread may be started again.
  gate.leave.post();
  // leave already holds a unit, so this second run passes straight through the gate.
  ASSERT_NE(thread.start(), nullptr);
  thread.join();
  EXPECT_EQ(gate.finished.wait(0), 0u);
}

TEST(KQThread, WithoutTargetEndsAtOnce) {
  KQThread thread;
  win::HANDLE handle = thread.start();
  ASSERT_NE(handle, nullptr);
  thread.join();
  EXPECT_TRUE(thread.tryJoin());
}

TEST(KQThread, DeletesAnOwnedTargetOnly) {
  std::atomic<int> destroyed{0};
  Gate kept(&destroyed);
  {
    KQThread owner(new Gate(&destroyed), 1);
    KQThread borrower(&kept, 0);
  }
  // Only the owned gate counts: kept is still alive here and adds its own increment when the test
  // returns.
  EXPECT_EQ(destroyed.load(), 1);
}

// Thread bodies that fail in the ways a task can.
class Failing : public KQThread {
 public:
  // 0 throws a KQException, 1 a standard exception, and any other value makes the thread join
  // itself.
  explicit Failing(int how) : how_(how) {}
  void run() override {
    if (how_ == 0) throw KQException("task failed");
    if (how_ == 1) throw std::runtime_error("standard failure");
    try {
      join();  // from the thread itself
    } catch (const KQException& e) {
      self_join = e.getMessage().getUtf8();
    }
  }
  // Written by the thread and read only after join(), which is why it needs no lock.
  std::string self_join;

 private:
  int how_;
};

TEST(KQThread, ExceptionsNeverLeaveTheThread) {
  DebugCapture debug;
  for (int how : {0, 1}) {
    Failing thread(how);
    ASSERT_NE(thread.start(), nullptr);
    // Joining first guarantees that the report has been written before the text is searched.
    thread.join();
  }
  EXPECT_NE(debug.text().find("KQThread::threadProc: task failed"), std::string::npos) << debug.text();
  EXPECT_NE(debug.text().find("KQThread::threadProc: unexpected exception"), std::string::npos);
}

TEST(KQThread, JoiningItselfThrowsInsteadOfHanging) {
  Failing thread(2);
  ASSERT_NE(thread.start(), nullptr);
  // The refused self-join must leave the thread joinable for this call from outside.
  thread.join();
  EXPECT_EQ(thread.self_join, "unable to join thread");
}

TEST(KQThread, FailedCreationIsReported) {
  DebugCapture debug;
  // A nonzero answer makes the named call fail with that code; 0 lets other calls through.
  win::testing::SetSyncFaultHook(
      [](std::string_view call) { return call == "CreateThread" ? win::ERROR_NOT_ENOUGH_MEMORY : 0u; });
  KQThread thread;
  win::HANDLE handle = thread.start();
  // Read straight after start(), before another call can overwrite the thread's last error.
  uint32_t error = win::GetLastError();
  win::testing::SetSyncFaultHook({});
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(error, win::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_NE(debug.text().find("unable to create thread"), std::string::npos);
  // A failed start leaves nothing to join, so both calls return as if the thread had never been
  // started.
  EXPECT_TRUE(thread.tryJoin());
  thread.join();
}

TEST(KQThread, DestroyedUnjoinedThreadRunsOnDetached) {
  Gate gate;
  {
    KQThread thread(&gate, 0);
    ASSERT_NE(thread.start(), nullptr);
    ASSERT_EQ(gate.started.wait(5000), 0u);
  }  // neither joined nor ended
  gate.leave.post();
  EXPECT_EQ(gate.finished.wait(5000), 0u);  // the task was not cut short
}

TEST(KQSemaphore, CountsAndLimits) {
  struct Case {
    uint32_t initial, maximum;
    const char* name;
    uint32_t first_wait;  // wait(0) right after creation
    // The wait before it has already taken the unit of a 1/1 semaphore, which makes room for the
    // post.
    bool post_ok;         // then one post
  };
  const Case cases[] = {
      {0, 1, "", win::WAIT_TIMEOUT, true},
      {1, 1, "", win::WAIT_OBJECT_0, true},
      {1, 1, nullptr, win::WAIT_OBJECT_0, true},
      {2, 1, "", win::WAIT_FAILED, false},                  // initial above maximum: no semaphore
      {0, 0x80000000u, "", win::WAIT_FAILED, false},        // maximum out of range
      {1, 1, "Global\\sign-on", win::WAIT_FAILED, false},  // named semaphores are not offered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.initial) + "/" + std::to_string(c.maximum) + " " + (c.name ? c.name : "null"));
    KQSemaphore semaphore(c.initial, c.maximum, c.name ? KQString(c.name) : KQString());
    EXPECT_EQ(semaphore.wait(0), c.first_wait);
    EXPECT_EQ(semaphore.post(), c.post_ok);
  }
}

TEST(KQSemaphore, WaitTimesOutThenTakesThePostedUnit) {
  KQSemaphore semaphore(0, 1);
  EXPECT_EQ(semaphore.wait(100), win::WAIT_TIMEOUT);
  EXPECT_TRUE(semaphore.post());
  // The refused post adds nothing: one wait succeeds and the next times out.
  EXPECT_FALSE(semaphore.post());  // maximum 1
  EXPECT_EQ(semaphore.wait(100), win::WAIT_OBJECT_0);
  EXPECT_EQ(semaphore.wait(0), win::WAIT_TIMEOUT);
}

TEST(KQSemaphore, PostFromAnotherThreadWakesTheWaiter) {
  KQSemaphore semaphore(0, 1);
  class Poster : public KQRunnable {
   public:
    explicit Poster(KQSemaphore* s) : s_(s) {}
    void run() override {
      // Gives the main thread time to block. If the post still came first, the unit would be kept
      // and the wait would succeed anyway.
      win::Sleep(20);
      s_->post();
    }

   private:
    KQSemaphore* s_;
  } poster(&semaphore);
  KQThread thread(&poster, 0);
  ASSERT_NE(thread.start(), nullptr);
  EXPECT_EQ(semaphore.wait(win::INFINITE), win::WAIT_OBJECT_0);
  thread.join();
}

}  // namespace
