#include "runtime/base/KQMonitor.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/KQException.h"
#include "runtime/base/KQMonitorLock.h"

namespace {

// Runs `f` on a fresh thread and waits for it.
template <typename F>
auto OnOtherThread(F f) -> decltype(f()) {
  auto task = std::async(std::launch::async, f);
  return task.get();
}

std::string ExitError(KQMonitor& m) {
  try {
    m.exit();
  } catch (const KQException& e) {
    return e.getMessage().getUtf8();
  }
  return "";
}

constexpr const char* kNotOwner = "must own monitor prior to calling exit()";

TEST(KQMonitor, ReentryCountsAndExcludesOthers) {
  KQMonitor m;
  m.enter();
  m.enter();
  EXPECT_FALSE(OnOtherThread([&] { return m.tryEnter(); }));
  m.exit();
  EXPECT_FALSE(OnOtherThread([&] { return m.tryEnter(); }));
  m.exit();
  // Free again: another thread takes and gives it back.
  EXPECT_TRUE(OnOtherThread([&] {
    if (!m.tryEnter()) return false;
    m.exit();
    return true;
  }));
}

TEST(KQMonitor, TryEnterOnTheOwnerCounts) {
  KQMonitor m;
  ASSERT_TRUE(m.tryEnter());
  ASSERT_TRUE(m.tryEnter());
  m.exit();
  EXPECT_FALSE(OnOtherThread([&] { return m.tryEnter(); }));
  m.exit();
  EXPECT_EQ(ExitError(m), kNotOwner);
}

TEST(KQMonitor, Misuse) {
  KQMonitor m;
  EXPECT_EQ(ExitError(m), kNotOwner);  // never entered
  m.enter();
  m.exit();
  EXPECT_EQ(ExitError(m), kNotOwner);  // one exit too many

  // Another thread's exit neither throws through nor releases the owner.
  m.enter();
  EXPECT_EQ(OnOtherThread([&] { return ExitError(m); }), kNotOwner);
  EXPECT_FALSE(OnOtherThread([&] { return m.tryEnter(); }));
  m.exit();
  EXPECT_TRUE(m.tryEnter());
  m.exit();
}

TEST(KQMonitor, AThreadThatEndsOwningLeavesItOwned) {
  KQMonitor m;
  OnOtherThread([&] { m.enter(); });
  // Later threads (which may get the ended thread's id) are not the owner.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(OnOtherThread([&] { return m.tryEnter(); }));
    EXPECT_EQ(OnOtherThread([&] { return ExitError(m); }), kNotOwner);
  }
  EXPECT_FALSE(m.tryEnter());
}

TEST(KQMonitorLock, BlockingAndTryForms) {
  KQMonitor m;
  {
    KQMonitorLock lock(m);
    EXPECT_TRUE(lock.locked());
    KQMonitorLock nested(m, 1);
    EXPECT_TRUE(nested.locked());
    EXPECT_FALSE(OnOtherThread([&] { return KQMonitorLock(m, 1).locked(); }));
  }
  EXPECT_EQ(ExitError(m), kNotOwner);  // both scopes gave their entries back

  // A failed try must not exit a monitor that someone else owns.
  std::promise<void> entered, release;
  std::thread owner([&] {
    m.enter();
    entered.set_value();
    release.get_future().wait();
    m.exit();
  });
  entered.get_future().wait();
  {
    KQMonitorLock attempt(m, 1);
    EXPECT_FALSE(attempt.locked());
  }
  EXPECT_FALSE(m.tryEnter());  // still the owner's
  release.set_value();
  owner.join();
  KQMonitorLock after(m, 1);
  EXPECT_TRUE(after.locked());
}

TEST(KQMonitorLock, MutualExclusionUnderLoad) {
  KQMonitor m;
  long counter = 0;  // guarded by m; TSan reports any unguarded access
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        KQMonitorLock outer(m);
        KQMonitorLock inner(m);  // re-entry on the hot path
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

}  // namespace
