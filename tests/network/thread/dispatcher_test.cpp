#include "network/thread/Dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "network/thread/Queue.h"
#include "platform/user/user.h"

namespace {

using nuvra::thread::Dispatcher;

// Which tasks ran, in order, and on which thread.
struct Journal {
  std::mutex mutex;
  std::vector<int> ran;
  std::vector<uint32_t> threads;

  std::vector<int> Ran() {
    std::lock_guard<std::mutex> lock(mutex);
    return ran;
  }
};

class Note final : public Dispatcher::Task {
 public:
  Note(Journal* journal, int id, std::function<void()> also = {})
      : journal_(journal), id_(id), also_(std::move(also)) {}
  void Run() override {
    {
      std::lock_guard<std::mutex> lock(journal_->mutex);
      journal_->ran.push_back(id_);
      journal_->threads.push_back(win::GetCurrentThreadId());
    }
    if (also_) also_();
  }

 private:
  Journal* journal_;
  int id_;
  std::function<void()> also_;
};

std::shared_ptr<Dispatcher::Task> MakeNote(Journal* j, int id, std::function<void()> also = {}) {
  return std::make_shared<Note>(j, id, std::move(also));
}

uint32_t WakeMessage() { return win::RegisterWindowMessageA("com.brevant.nuvra.dispatcher"); }

// Takes the posted wake-ups off the calling thread's queue, dispatching each.
int DispatchWakeUps() {
  int n = 0;
  win::MSG msg;
  while (win::PeekMessageW(&msg, nullptr, WakeMessage(), WakeMessage(), win::PM_REMOVE)) {
    win::DispatchMessageW(&msg);
    ++n;
  }
  return n;
}

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// True once the dispatcher holds each task beside its sender: it is in the
// waiting list, and the sender is in (or about to enter) its send.
bool AllWaiting(const std::vector<std::weak_ptr<Dispatcher::Task>>& tasks) {
  for (const auto& t : tasks) {
    if (t.use_count() < 2) return false;
  }
  return true;
}

// Hand-offs from one worker in a row share one wake-up and run in order on
// the owner thread; a hand-off on the owner thread itself runs at once.
TEST(Dispatcher, AsyncHandOffsShareOneWakeUpAndRunInOrder) {
  Journal j;
  auto d = Dispatcher::Create(1);
  ASSERT_TRUE(d);
  std::thread([&] {
    EXPECT_TRUE(d->Dispatch(MakeNote(&j, 1), true));
    EXPECT_TRUE(d->Dispatch(MakeNote(&j, 2), true));
  }).join();
  EXPECT_TRUE(j.Ran().empty());
  EXPECT_EQ(DispatchWakeUps(), 1);
  EXPECT_EQ(j.Ran(), (std::vector<int>{1, 2}));
  EXPECT_EQ(j.threads, (std::vector<uint32_t>{win::GetCurrentThreadId(), win::GetCurrentThreadId()}));

  EXPECT_TRUE(d->Dispatch(MakeNote(&j, 3), true));
  EXPECT_TRUE(d->Dispatch(MakeNote(&j, 4), false));
  EXPECT_EQ(j.Ran(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(DispatchWakeUps(), 0);
  EXPECT_FALSE(d->Dispatch(nullptr, true));
}

TEST(Dispatcher, WithoutPostingTheWakeUpIsANotification) {
  Journal j;
  auto d = Dispatcher::Create(0);
  ASSERT_TRUE(d);
  std::thread([&] { EXPECT_TRUE(d->Dispatch(MakeNote(&j, 1), true)); }).join();
  win::MSG msg;
  // Nothing posted; retrieving messages serves the notification.
  EXPECT_FALSE(win::PeekMessageW(&msg, nullptr, WakeMessage(), WakeMessage(), win::PM_NOREMOVE));
  EXPECT_EQ(j.Ran(), (std::vector<int>{1}));
}

TEST(Dispatcher, SyncHandOffRunsEveryWaitingTaskBeforeReturning) {
  Journal j;
  auto d = Dispatcher::Create(1);
  ASSERT_TRUE(d);
  std::vector<int> ran_when_released;
  std::atomic<bool> released{false};
  std::thread worker([&] {
    d->Dispatch(MakeNote(&j, 1), true);
    d->Dispatch(MakeNote(&j, 2), true);
    EXPECT_TRUE(d->Dispatch(MakeNote(&j, 3), false));
    ran_when_released = j.Ran();
    released = true;
  });
  while (!released) win::PumpMessages(5);
  worker.join();
  EXPECT_EQ(ran_when_released, (std::vector<int>{1, 2, 3}));
  DispatchWakeUps();  // the posted wake-up finds nothing left
  EXPECT_EQ(j.Ran(), (std::vector<int>{1, 2, 3}));
}

TEST(Dispatcher, ThrowingTaskDoesNotStopTheOthers) {
  Journal j;
  auto d = Dispatcher::Create(1);
  ASSERT_TRUE(d);
  std::thread([&] {
    d->Dispatch(MakeNote(&j, 1, [] { throw std::runtime_error("task failed"); }), true);
    d->Dispatch(MakeNote(&j, 2), true);
  }).join();
  EXPECT_EQ(DispatchWakeUps(), 1);
  EXPECT_EQ(j.Ran(), (std::vector<int>{1, 2}));
  // Run at once on the owner thread, a task's exception is the caller's.
  EXPECT_THROW(d->Dispatch(MakeNote(&j, 3, [] { throw std::runtime_error("x"); }), true), std::runtime_error);
}

TEST(Dispatcher, StopDiscardsWaitingTasksAndRefusesNewOnes) {
  Journal j;
  auto d = Dispatcher::Create(1);
  ASSERT_TRUE(d);
  std::weak_ptr<Dispatcher::Task> waiting;
  std::thread([&] {
    auto t = MakeNote(&j, 1);
    waiting = t;
    d->Dispatch(t, true);
  }).join();
  d->Stop();
  EXPECT_TRUE(waiting.expired());  // released, not run
  DispatchWakeUps();
  EXPECT_TRUE(j.Ran().empty());
  EXPECT_FALSE(d->Dispatch(MakeNote(&j, 2), true));
  bool from_other = true;
  std::thread([&] { from_other = d->Dispatch(MakeNote(&j, 3), false); }).join();
  EXPECT_FALSE(from_other);
  EXPECT_TRUE(j.Ran().empty());
}

// Every sender blocked in a synchronous hand-off comes back from Stop, even
// though the owner never pumps; their tasks do not run.
TEST(Dispatcher, StopOnTheOwnerReleasesBlockedSenders) {
  Journal j;
  auto d = Dispatcher::Create(1);
  ASSERT_TRUE(d);
  std::vector<std::future<bool>> senders;
  std::vector<std::weak_ptr<Dispatcher::Task>> handed;
  for (int i = 0; i < 3; ++i) {
    auto task = MakeNote(&j, i);
    handed.push_back(task);
    senders.push_back(std::async(std::launch::async, [d, task] { return d->Dispatch(task, false); }));
  }
  ASSERT_TRUE(Eventually([&] { return AllWaiting(handed); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto& s : senders) EXPECT_EQ(s.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  d->Stop();
  for (auto& s : senders) {
    ASSERT_EQ(s.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(s.get());  // handed over before the stop
  }
  EXPECT_TRUE(j.Ran().empty());
}

TEST(Dispatcher, StopElsewhereReleasesSendersWhenTheOwnerPumps) {
  Journal j;
  auto d = Dispatcher::Create(1);
  ASSERT_TRUE(d);
  auto task = MakeNote(&j, 1);
  std::vector<std::weak_ptr<Dispatcher::Task>> handed{task};
  auto sender = std::async(std::launch::async, [d, task] { return d->Dispatch(task, false); });
  task.reset();
  ASSERT_TRUE(Eventually([&] { return AllWaiting(handed); }));
  std::thread([&] { d->Stop(); }).join();
  while (sender.wait_for(std::chrono::seconds(0)) != std::future_status::ready) win::PumpMessages(5);
  EXPECT_TRUE(sender.get());
  EXPECT_TRUE(j.Ran().empty());
}

// A task that stops its own dispatcher while a sender waits for it releases
// that sender at once, not when the task ends.
TEST(Dispatcher, StopInsideTheServedSendReleasesItsSender) {
  Journal j;
  auto d = Dispatcher::Create(1);
  ASSERT_TRUE(d);
  std::atomic<bool> sender_back{false};
  bool released_during_task = false;
  std::thread sender([&] {
    d->Dispatch(MakeNote(&j, 1,
                         [&] {
                           d->Stop();
                           released_during_task = Eventually([&] { return sender_back.load(); });
                         }),
                false);
    sender_back = true;
  });
  while (!sender_back) win::PumpMessages(5);
  sender.join();
  EXPECT_TRUE(Eventually([&] { return !j.Ran().empty(); }));
  win::PumpMessages(0);
  EXPECT_TRUE(released_during_task);
}

TEST(Dispatcher, ReleasingTheLastHolderDropsWaitingTasksUnrun) {
  Journal j;
  auto d = Dispatcher::Create(1);
  ASSERT_TRUE(d);
  std::weak_ptr<Dispatcher::Task> waiting;
  std::thread([&] {
    auto t = MakeNote(&j, 1);
    waiting = t;
    d->Dispatch(t, true);
  }).join();
  d.reset();
  EXPECT_TRUE(waiting.expired());
  DispatchWakeUps();  // the wake-up's window is gone
  EXPECT_TRUE(j.Ran().empty());
}

TEST(Dispatcher, CreationFailsWithoutItsWindow) {
  win::testing::SetUserFaultHook([](std::string_view call) -> uint32_t {
    return call == "CreateWindowExW" ? win::ERROR_NOT_ENOUGH_MEMORY : 0;
  });
  EXPECT_EQ(Dispatcher::Create(1), nullptr);
  EXPECT_EQ(nuvra::thread::Queue::Create(nullptr, nullptr), nullptr);
  win::testing::SetUserFaultHook({});
  EXPECT_NE(Dispatcher::Create(1), nullptr);
}

}  // namespace
