#include "network/thread/Queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "network/thread/Dispatcher.h"
#include "network/thread/QueueImpl.h"
#include "platform/user/user.h"

namespace {

using nuvra::thread::Queue;

std::atomic<int> g_started{0};
std::atomic<int> g_ended{0};
void OnStart() { ++g_started; }
void OnEnd() { ++g_ended; }

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// What the probes did, in order.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> ran;
  std::vector<std::string> dispatched;
  std::vector<uint32_t> dispatch_threads;

  std::vector<std::string> Ran() {
    std::lock_guard<std::mutex> lock(mutex);
    return ran;
  }
  std::vector<std::string> Dispatched() {
    std::lock_guard<std::mutex> lock(mutex);
    return dispatched;
  }
};

// A task that notes its run and its hand-back. A blocking probe holds its
// worker until cancelled, as a cancellable exchange would.
class Probe : public Queue::Task {
 public:
  struct Options {
    uint32_t mode = 0;
    bool blocks = false;
    bool throws = false;
    std::function<void()> on_dispatched;

    Options& Blocking() {
      blocks = true;
      return *this;
    }
    Options& Throwing() {
      throws = true;
      return *this;
    }
    Options& WhenDispatched(std::function<void()> f) {
      on_dispatched = std::move(f);
      return *this;
    }
  };
  Probe(Journal* journal, std::string name, Options options)
      : Queue::Task(options.mode), journal_(journal), name_(std::move(name)), options_(std::move(options)) {}

  std::string GetName() const override { return name_; }
  void Run() override {
    {
      std::lock_guard<std::mutex> lock(journal_->mutex);
      journal_->ran.push_back(name_);
    }
    running_ = true;
    if (options_.blocks) {
      std::unique_lock<std::mutex> lock(mutex_);
      release_.wait(lock, [this] { return released_; });
    }
    if (options_.throws) throw std::runtime_error("probe failed");
  }
  void OnDispatched() override {
    {
      std::lock_guard<std::mutex> lock(journal_->mutex);
      journal_->dispatched.push_back(name_);
      journal_->dispatch_threads.push_back(win::GetCurrentThreadId());
    }
    if (options_.on_dispatched) options_.on_dispatched();
  }
  void Cancel() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    release_.notify_all();
    Queue::Task::Cancel();
  }
  bool running() const { return running_; }

 private:
  Journal* journal_;
  std::string name_;
  Options options_;
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable release_;
  bool released_ = false;
};

Probe::Options Mode(uint32_t mode) {
  Probe::Options o;
  o.mode = mode;
  return o;
}

std::shared_ptr<Probe> MakeProbe(Journal* j, std::string name, Probe::Options options = {}) {
  return std::make_shared<Probe>(j, std::move(name), std::move(options));
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_started = 0;
    g_ended = 0;
    queue_ = Queue::Create(&OnStart, &OnEnd);
    ASSERT_TRUE(queue_);
  }
  void TearDown() override {
    queue_.reset();
    // Every worker is gone before the next test counts again.
    EXPECT_TRUE(Eventually([] { return g_ended.load() == g_started.load(); }));
  }
  // `n` probes that hold their workers until cancelled, all queued.
  std::vector<std::shared_ptr<Probe>> EnqueueBlocking(int n, const std::string& name) {
    std::vector<std::shared_ptr<Probe>> probes;
    for (int i = 0; i < n; ++i) {
      probes.push_back(MakeProbe(&journal_, name, Mode(0).Blocking()));
      EXPECT_TRUE(queue_->Enqueue(probes.back()));
    }
    return probes;
  }
  void PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) win::PumpMessages(2);
    ASSERT_TRUE(done());
  }

  Journal journal_;
  std::shared_ptr<Queue> queue_;
};

// A worker starts for each task no idle worker takes, never beyond the
// maximum; the rest wait their turn.
TEST_F(QueueTest, WorkersStartAsTasksArriveUpToTheMaximumAndShutdownJoinsThem) {
  std::vector<std::shared_ptr<Probe>> probes;
  for (int i = 0; i < 10; ++i) {
    probes.push_back(MakeProbe(&journal_, "p" + std::to_string(i), Mode(0).Blocking()));
    ASSERT_TRUE(queue_->Enqueue(probes.back()));
    if (i < 8) {
      ASSERT_TRUE(Eventually([&] { return probes.back()->running(); }));
      EXPECT_EQ(g_started.load(), i + 1) << "one worker per task";
    }
  }
  EXPECT_EQ(queue_->GetPendingCount(), 2u);
  EXPECT_EQ(g_started.load(), 8);
  queue_->Shutdown();
  EXPECT_EQ(g_ended.load(), 8);  // joined, not merely told to end
  EXPECT_TRUE(queue_->IsShutDown());
  EXPECT_EQ(journal_.Ran().size(), 8u);
}

// High before normal before low, first in first out within each; anything
// above 2 is low. A priority change moves a pending task to the back of its
// new list; a cancelled one leaves at once and never runs.
TEST_F(QueueTest, PausedTasksRunByPriorityOnceResumed) {
  queue_->SetMaxThreads(1);
  queue_->SetRunning(false);
  EXPECT_TRUE(queue_->IsPaused());
  struct Case {
    const char* name;
    uint32_t priority;
  };
  const Case cases[] = {{"a", 1}, {"b", 1}, {"c", 2}, {"d", 5}, {"e", 0}, {"f", 2}, {"g", 1}, {"h", 1}};
  std::vector<std::shared_ptr<Probe>> probes;
  for (const Case& c : cases) {
    auto p = MakeProbe(&journal_, c.name);
    p->SetPriority(c.priority);
    ASSERT_TRUE(queue_->Enqueue(p));
    probes.push_back(p);
  }
  EXPECT_EQ(queue_->GetPendingCount(), 8u);
  probes[1]->SetPriority(2);  // b joins the high list behind c and f
  probes[7]->Cancel();        // h
  EXPECT_EQ(queue_->GetPendingCount(), 7u);
  EXPECT_EQ(probes[7]->GetQueue(), nullptr);
  EXPECT_NE(probes[0]->GetQueue(), nullptr);

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(journal_.Ran().empty());
  queue_->SetRunning(true);
  ASSERT_TRUE(Eventually([&] { return journal_.Ran().size() == 7; }));
  EXPECT_EQ(journal_.Ran(), (std::vector<std::string>{"c", "f", "b", "a", "g", "d", "e"}));
  EXPECT_TRUE(queue_->IsEmpty());
  EXPECT_TRUE(Eventually([&] { return probes[0]->GetQueue() == nullptr; }));  // detached after its run
}

TEST_F(QueueTest, LoweringTheMaximumLetsIdleWorkersEnd) {
  const std::vector<std::shared_ptr<Probe>> busy = EnqueueBlocking(8, "busy");
  ASSERT_TRUE(Eventually([&] { return journal_.Ran().size() == 8; }));
  EXPECT_EQ(g_started.load(), 8);
  for (const auto& p : busy) p->Cancel();  // lets each one finish
  queue_->SetMaxThreads(0);
  EXPECT_EQ(queue_->GetMaxThreads(), 8u);
  queue_->SetMaxThreads(2);
  EXPECT_EQ(queue_->GetMaxThreads(), 2u);
  EXPECT_TRUE(Eventually([] { return g_ended.load() == 6; }));

  // Raised again, it starts only what the two left cannot take.
  queue_->SetMaxThreads(3);
  const std::vector<std::shared_ptr<Probe>> after = EnqueueBlocking(3, "after");
  EXPECT_TRUE(Eventually([&] { return journal_.Ran().size() == 11; }));
  EXPECT_EQ(g_started.load(), 9);
  for (const auto& p : after) p->Cancel();
}

TEST_F(QueueTest, ShutdownCancelsPendingAndRunningTasks) {
  queue_->SetMaxThreads(1);
  auto running = MakeProbe(&journal_, "running", Mode(1).Blocking());
  ASSERT_TRUE(queue_->Enqueue(running));
  ASSERT_TRUE(Eventually([&] { return running->running(); }));
  auto pending1 = MakeProbe(&journal_, "pending1", Mode(1));
  auto pending2 = MakeProbe(&journal_, "pending2", Mode(2));
  ASSERT_TRUE(queue_->Enqueue(pending1));
  ASSERT_TRUE(queue_->Enqueue(pending2));

  queue_->Shutdown();  // returns only once the blocked worker has been let go and joined
  EXPECT_EQ(g_ended.load(), g_started.load());
  EXPECT_TRUE(running->IsCancelled());
  EXPECT_TRUE(pending1->IsCancelled());
  EXPECT_TRUE(pending2->IsCancelled());
  EXPECT_EQ(queue_->GetPendingCount(), 0u);
  EXPECT_EQ(queue_->GetDispatcher(), nullptr);
  auto late = MakeProbe(&journal_, "late");
  EXPECT_FALSE(queue_->Enqueue(late));
  EXPECT_FALSE(late->IsCancelled());
  EXPECT_FALSE(queue_->Enqueue(nullptr));

  win::PumpMessages(10);
  EXPECT_EQ(journal_.Ran(), (std::vector<std::string>{"running"}));
  EXPECT_TRUE(journal_.Dispatched().empty());  // the dispatcher stopped first
}

// Mode 0 is never handed back, mode 1 is posted (the worker goes on), any
// other mode blocks its worker until the owner thread has run it. A task
// whose Run throws is still handed back.
TEST_F(QueueTest, DispatchModes) {
  auto never = MakeProbe(&journal_, "never", Mode(0));
  auto posted = MakeProbe(&journal_, "posted", Mode(1).Throwing());
  auto sent = MakeProbe(&journal_, "sent", Mode(2));
  ASSERT_TRUE(queue_->Enqueue(never));
  ASSERT_TRUE(queue_->Enqueue(posted));
  ASSERT_TRUE(queue_->Enqueue(sent));
  // Without pumping: the posted task's worker has finished with it, the
  // sent task's worker still holds it.
  ASSERT_TRUE(Eventually([&] { return journal_.Ran().size() == 3; }));
  EXPECT_TRUE(Eventually([&] { return posted->GetQueue() == nullptr && never->GetQueue() == nullptr; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(sent->GetQueue(), nullptr);
  EXPECT_TRUE(journal_.Dispatched().empty());

  PumpUntil([&] { return journal_.Dispatched().size() == 2; });
  EXPECT_TRUE(Eventually([&] { return sent->GetQueue() == nullptr; }));
  std::vector<std::string> dispatched = journal_.Dispatched();
  std::sort(dispatched.begin(), dispatched.end());
  EXPECT_EQ(dispatched, (std::vector<std::string>{"posted", "sent"}));
  for (uint32_t tid : journal_.dispatch_threads) EXPECT_EQ(tid, win::GetCurrentThreadId());
}

TEST_F(QueueTest, ReleasingTheLastHolderShutsTheQueueDown) {
  queue_->SetRunning(false);
  auto pending = MakeProbe(&journal_, "pending");
  ASSERT_TRUE(queue_->Enqueue(pending));
  std::shared_ptr<Queue> state = pending->GetQueue();  // the state, not the handed-out queue
  ASSERT_TRUE(state);
  queue_.reset();
  EXPECT_TRUE(state->IsShutDown());
  EXPECT_TRUE(pending->IsCancelled());
  EXPECT_EQ(pending->GetQueue(), nullptr);
  EXPECT_TRUE(journal_.Ran().empty());
}

// The handed-out queue dies on a worker, inside a task: the shutdown there
// joins the other workers and lets its own thread go.
TEST_F(QueueTest, ShutdownOnAWorkerDoesNotJoinItself) {
  struct Holder : Queue::Task {
    Holder() : Queue::Task(0) {}
    std::string GetName() const override { return "holder"; }
    void Run() override {
      std::shared_ptr<Queue> last = std::move(queue);
      last.reset();
      shut_down = true;
    }
    std::shared_ptr<Queue> queue;
    std::atomic<bool> shut_down{false};
  };
  // Three other workers, held by tasks that the shutdown cancels.
  EnqueueBlocking(3, "busy");
  ASSERT_TRUE(Eventually([&] { return journal_.Ran().size() == 3; }));
  auto holder = std::make_shared<Holder>();
  holder->queue = queue_;
  ASSERT_TRUE(queue_->Enqueue(holder));
  queue_.reset();
  ASSERT_TRUE(Eventually([&] { return holder->shut_down.load(); }));
  EXPECT_EQ(g_started.load(), 4);
  EXPECT_TRUE(Eventually([] { return g_ended.load() == 4; }));
}

// A task handed back synchronously shuts the queue down from the owner
// thread while its own worker still waits for it.
TEST_F(QueueTest, ShutdownFromASyncHandBackCompletes) {
  std::atomic<bool> returned{false};
  Queue* queue = queue_.get();
  auto t = MakeProbe(&journal_, "sent", Mode(2).WhenDispatched([&] {
    queue->Shutdown();
    returned = true;
  }));
  ASSERT_TRUE(queue_->Enqueue(t));
  PumpUntil([&] { return returned.load(); });
  EXPECT_EQ(g_ended.load(), g_started.load());
}

TEST_F(QueueTest, AWorkerThatCannotStartRefusesTheTask) {
  nuvra::thread::testing::SetWorkerStartFault([] { return true; });
  auto refused = MakeProbe(&journal_, "refused");
  EXPECT_FALSE(queue_->Enqueue(refused));
  nuvra::thread::testing::SetWorkerStartFault({});
  EXPECT_EQ(queue_->GetPendingCount(), 0u);
  EXPECT_EQ(refused->GetQueue(), nullptr);
  EXPECT_EQ(g_started.load(), 0);

  ASSERT_TRUE(queue_->Enqueue(MakeProbe(&journal_, "accepted")));
  EXPECT_TRUE(Eventually([&] { return journal_.Ran() == std::vector<std::string>{"accepted"}; }));
}

}  // namespace
