// Shutdown is final for the process, so it has a test program of its own.
// Tests run in order: the one that shuts down comes last.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/network/manager/ManagerTestSupport.h"

namespace {

using nimbrel::test::Eventually;
using nimbrel::test::GatedServer;
using nimbrel::test::Journal;
using nimbrel::test::PumpUntil;
using Peer = CHttpRequestManagerTestPeer;

constexpr uint64_t kMiB = 1 << 20;

// A progress callback reaches Shutdown on a worker: a worker cannot join
// itself, so nothing happens and the request ends as usual.
TEST(ManagerShutdown, OnAWorkerDoesNothing) {
  CHttpRequestManager::GetInstance();
  GatedServer server;
  Journal journal;
  std::string body(256 * 1024, 'b');
  auto r = journal.Make(server.Url("/up"));
  r->SetMethod("PUT");
  r->SetBodyData(body.data(), body.size());
  r->SetProgressCallback([](uint32_t, CHttpRequest*, void*) { CHttpRequestManager::GetInstance()->Shutdown(); },
                         nullptr);
  ASSERT_EQ(r->Send(1), 200u);
  ASSERT_TRUE(PumpUntil([&] { return journal.Count(r) == 1; }));
  EXPECT_EQ(journal.DoneOf(r)[0].result, 200u);
  EXPECT_FALSE(Peer::Queue()->IsShutDown());
}

// Every held request gets exactly one completion inside Shutdown, on the
// calling thread: a finished one its result, the others 1001. None after.
TEST(ManagerShutdown, CompletesEveryHeldRequestOnceAndNothingAfter) {
  const std::thread::id owner = std::this_thread::get_id();
  GatedServer server;
  Journal journal;
  std::vector<CHttpRequest*> all;

  // Finished, its completion posted but not yet pumped.
  all.push_back(journal.Make(server.Url("/done?s=201")));
  CHttpRequest* finished = all.back();
  ASSERT_EQ(finished->Send(1), 200u);
  ASSERT_TRUE(Eventually([&] {
    auto task = Peer::TaskOf(*finished);
    return task && task->HasRun();
  }));
  // Eight running, one more waiting in the queue, one held by the budget.
  const uint32_t workers = Peer::Queue()->GetMaxThreads();
  for (uint32_t i = 0; i < workers; ++i) {
    all.push_back(journal.Make(server.Url("/gate/run" + std::to_string(i))));
    ASSERT_EQ(all.back()->Send(1), 200u);
  }
  ASSERT_TRUE(Eventually([&] { return server.Arrivals().size() == workers + 1; }));
  all.push_back(journal.Make(server.Url("/gate/queued"), 30 * kMiB));
  ASSERT_EQ(all.back()->Send(1), 200u);
  all.push_back(journal.Make(server.Url("/gate/held")));
  ASSERT_EQ(all.back()->Send(1), 200u);
  EXPECT_EQ(Peer::Queue()->GetPendingCount(), 1u);
  EXPECT_EQ(Peer::Pending(), 1u);
  EXPECT_EQ(journal.Total(), 0u);

  CHttpRequestManager::GetInstance()->Shutdown();
  EXPECT_EQ(journal.Total(), all.size());
  for (CHttpRequest* r : all) {
    std::vector<Journal::Done> done = journal.DoneOf(r);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result, r == finished ? 201u : 1001u);
    EXPECT_EQ(done[0].thread, owner);
  }
  EXPECT_EQ(Peer::Held(), 0u);
  EXPECT_EQ(Peer::Pending(), 0u);
  EXPECT_EQ(Peer::BytesInFlight(), 0u);
  EXPECT_FALSE(server.Arrived("/gate/queued"));

  // Refused from now on, without a completion; synchronous sends still work.
  auto late = journal.Make(server.Url("/late"));
  EXPECT_EQ(late->Send(1), 1000u);
  EXPECT_EQ(late->Send(0), 200u);
  CHttpRequestManager::GetInstance()->Shutdown();
  win::PumpMessages(200);
  EXPECT_EQ(journal.Total(), all.size());
  EXPECT_EQ(journal.Count(late), 0u);
}

}  // namespace
