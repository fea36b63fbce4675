// Commands run on the library's threads while their owners come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "runtime/automation/CAutomationTestHooks.h"
#include "tests/runtime/automation/HooksFixture.h"

namespace {

using Results = CAutomationTestHooks::Results;

// Shared between the test and its handlers, which get it as their context. It must outlive every
// call that uses it.
struct Owner {
  std::promise<void> entered;
  std::shared_future<void> release;
  std::atomic<bool> inside{false};
  std::atomic<int> calls{0};
};

// Reports its entry, then stays inside until released. The sleep before inside is cleared widens
// the gap in which an unregister that failed to wait would still see true. A promise can be set
// only once, so this handler may run once per Owner.
uint16_t Blocking(const std::string*, uint64_t, Results*, void* context) {
  auto* owner = static_cast<Owner*>(context);
  owner->inside = true;
  owner->entered.set_value();
  owner->release.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  owner->inside = false;
  return 5;
}

uint16_t Counting(const std::string*, uint64_t, Results*, void* context) {
  ++static_cast<Owner*>(context)->calls;
  return 5;
}

class CAutomationTestHooksThreadedTest : public nimbrel::test::HooksFixture {};

TEST_F(CAutomationTestHooksThreadedTest, UnregisterWaitsForTheRunningCall) {
  const std::u16string module = Install("all");
  nimbrel::test::TestLibrary lib = Open();
  CAutomationTestHooks hooks(module);
  ASSERT_EQ(hooks.IsAutomationEnabled(), 1);
  std::promise<void> release;
  Owner owner;
  owner.release = release.get_future().share();
  ASSERT_EQ(hooks.RegisterTestCommand("Login", &Blocking, &owner), 1);

  std::thread library_thread([&] {
    Results results;
    EXPECT_EQ(lib.execute("Login", 0, &results), 5u);
  });
  // Unregistering must start while the handler is running, or the test would prove nothing.
  owner.entered.get_future().wait();
  // Other commands go on meanwhile: the map is not locked during a call.
  EXPECT_EQ(hooks.RegisterTestCommand("Logout", &Blocking, &owner), 1);
  // Needs a thread of its own: it blocks until the handler ends, and the main thread has to
  // release that handler.
  std::thread destructor_thread([&] {
    EXPECT_EQ(hooks.UnregisterTestCommand("Login", &owner), 1);
    EXPECT_FALSE(owner.inside.load());  // returned only after the call ended
  });
  release.set_value();
  destructor_thread.join();
  library_thread.join();
}

TEST_F(CAutomationTestHooksThreadedTest, RegisterRunAndUnregisterFromManyThreads) {
  const std::u16string module = Install("all");
  nimbrel::test::TestLibrary lib = Open();
  CAutomationTestHooks hooks(module);
  Owner owner;
  std::atomic<bool> stop{false};
  // Every round ends with the unregister, so no command still points at owner once this thread has
  // stopped.
  std::thread churn([&] {
    while (!stop) {
      hooks.RegisterTestCommand("GetUserName", &Counting, &owner);
      hooks.UnregisterTestCommand("GetUserName", &owner);
    }
  });
  std::thread callers[3];
  for (auto& t : callers) {
    t = std::thread([&] {
      for (int i = 0; i < 500; ++i) {
        Results results;
        const uint64_t r = lib.execute("GetUserName", 0, &results);
        // 5 means that the handler ran, 3 that the name was not registered at that moment; both
        // are right during the churn.
        EXPECT_TRUE(r == 5 || r == 3) << r;
      }
    });
  }
  for (auto& t : callers) t.join();
  // Set only after the callers are done, so that registration keeps changing for as long as they
  // run.
  stop = true;
  churn.join();
}

}  // namespace
