// One exchange as a queue task: run on a worker, completed once on the
// queue's owner thread (the main thread here).
#include "network/http/AsyncHttpRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "network/http/Win32HttpRequestImpl.h"
#include "tests/network/http/HttpTestSupport.h"
#include "tests/network/manager/ManagerTestSupport.h"

namespace {

using nimbrel::test::GatedServer;
using nimbrel::test::PumpUntil;
using nuvra::network::AsyncHttpRequest;
using nuvra::network::HttpRequest;
using nuvra::network::HttpResult;
using nuvra::network::Win32HttpRequestImpl;

// The worker's outcome as the completion saw it. Only the two atomics may be polled while the
// exchange is open; the plain fields are to be read after `calls` has reached 1.
struct Seen {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> result{0};
  std::thread::id thread;
  bool task_matches = false;
  bool request_matches = false;
};

// Builds a completion that writes into `seen` by raw pointer, so the Seen must outlive the task.
// It also compares the request it is handed with `expected`, by pointer and not by content.
AsyncHttpRequest::Completion Recorder(Seen* seen, std::shared_ptr<HttpRequest> expected) {
  return [seen, expected](const std::shared_ptr<AsyncHttpRequest>& task, HttpResult result,
                          const std::shared_ptr<HttpRequest>& request) {
    seen->thread = std::this_thread::get_id();
    seen->task_matches = task && task->GetRequest() == request;
    seen->request_matches = request == expected;
    seen->result = result;
    // Counted last: whoever reads calls == 1 also sees the plain fields written above.
    ++seen->calls;
  };
}

TEST(AsyncHttpRequest, NullRequestGivesNullAndReleasesTheCompletionUncalled) {
  // The use count tells whether the completion is still stored: 1 here, 2 while the lambda holds
  // its copy, and 1 again only when every copy of the lambda is gone.
  auto held = std::make_shared<int>(1);
  bool called = false;
  auto task = AsyncHttpRequest::Create(
      nullptr, [held, &called](const std::shared_ptr<AsyncHttpRequest>&, HttpResult, const std::shared_ptr<HttpRequest>&) {
        called = true;
      },
      1);
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(called);
}

TEST(AsyncHttpRequest, CompletesOnceOnTheOwnerThreadWithTheExchangesResult) {
  GatedServer server;
  auto queue = nuvra::thread::Queue::Create(nullptr, nullptr);
  ASSERT_TRUE(queue);
  struct Row {
    std::string url;
    uint32_t expected;
  };
  // One exchange that is answered and one that cannot connect: an HTTP status comes through as the
  // result, a failed connection as 1002.
  const Row rows[] = {{server.Url("/made?s=201"), 201}, {"https://127.0.0.1:1/", 1002}};
  for (const Row& row : rows) {
    auto request = Win32HttpRequestImpl::Create();
    request->SetUrl(row.url);
    Seen seen;
    auto task = AsyncHttpRequest::Create(request, Recorder(&seen, request), 1);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->GetName(), "AsyncHttpRequest");
    // Until it has run, a task reports 1000.
    EXPECT_EQ(task->GetResult(), 1000u);
    ASSERT_TRUE(queue->Enqueue(task));
    ASSERT_TRUE(PumpUntil([&] { return seen.calls == 1; })) << row.url;
    // Pumping on after the first completion gives a second one the chance to show up before the
    // count is checked.
    win::PumpMessages(20);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.result, row.expected);
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
    EXPECT_TRUE(seen.task_matches);
    EXPECT_TRUE(seen.request_matches);
    task->OnDispatched();  // a second hand-back calls nothing
    EXPECT_EQ(seen.calls, 1);
  }
}

TEST(AsyncHttpRequest, CancelDuringTheUploadCompletesWith1001) {
  GatedServer server;
  auto queue = nuvra::thread::Queue::Create(nullptr, nullptr);
  auto request = Win32HttpRequestImpl::Create();
  request->SetUrl(server.Url("/stall"));
  request->SetMethod("PUT");
  auto observer = std::make_shared<nimbrel::test::RecordingObserver>();
  request->SetObserver(observer);
  // 8 << 20 is 8388608 bytes, enough for the upload to be still under way when the cancel comes.
  std::string body(8 << 20, 'u');
  request->SetBodyData(body.data(), body.size());
  Seen seen;
  auto task = AsyncHttpRequest::Create(request, Recorder(&seen, request), 1);
  ASSERT_TRUE(queue->Enqueue(task));
  // Waiting for the first upload report makes sure the cancel meets a running exchange and not a
  // queued one. The observer's mutex is held because its list is filled during the exchange.
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> lock(observer->mu);
    return !observer->up.empty();
  }));
  task->Cancel();
  ASSERT_TRUE(PumpUntil([&] { return seen.calls == 1; }));
  EXPECT_EQ(seen.result, 1001u);
}

TEST(AsyncHttpRequest, CancelledBeforeAWorkerTookItNeverRunsOrCompletes) {
  auto queue = nuvra::thread::Queue::Create(nullptr, nullptr);
  // With the queue halted no worker takes the task, so the cancel is certain to come first.
  queue->SetRunning(false);
  auto request = Win32HttpRequestImpl::Create();
  request->SetUrl("https://127.0.0.1:1/");
  Seen seen;
  auto task = AsyncHttpRequest::Create(request, Recorder(&seen, request), 1);
  ASSERT_TRUE(queue->Enqueue(task));
  task->Cancel();
  EXPECT_TRUE(request->IsCancelled());
  // Only now could a worker pick the task up; the cancelled one must be passed over without a
  // completion.
  queue->SetRunning(true);
  win::PumpMessages(100);
  EXPECT_EQ(seen.calls, 0);
  EXPECT_FALSE(task->HasRun());
}

}  // namespace
