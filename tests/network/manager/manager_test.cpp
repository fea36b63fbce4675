// The request manager against a loopback TLS server: both send paths, the
// in-flight budget, refusals, cancellation, progress, transport options and
// the migration signal. The main thread is the manager's owner thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "identity/COrviaDataManager.h"
#include "network/http/HttpRequestOptionsBase.h"
#include "network/http/TextConversion.h"
#include "network/http/Win32HttpRequestOptions.h"
#include "network/thread/QueueImpl.h"
#include "platform/registry/registry.h"
#include "runtime/settings/RegistrySettings.h"
#include "tests/network/manager/ManagerTestSupport.h"
#include "tests/support/ConnectProxy.h"
#include "tests/support/RegistryTestUtil.h"

// Puts the data manager in its discovered state.
class COrviaDataManagerTestPeer {
 public:
  // Fills the fields under the manager's own mutex. The base addresses are set as well as the
  // flag, so that a test can see them emptied again when the discovered state is dropped.
  static void MarkDiscovered() {
    COrviaDataManager* dm = COrviaDataManager::GetInstance();
    std::lock_guard<std::mutex> lock(dm->mutex_);
    dm->fields_.discovered = 1;
    dm->fields_.send_api_base = dm->fields_.upload_base = "https://storage.test/x/";
    dm->fields_.upload_folder_id = "up";
  }
  // Reads a snapshot, so it can be called from inside a completion as well as from the test body.
  static bool Discovered() { return COrviaDataManager::GetInstance()->Snapshot().discovered != 0; }
};

namespace {

using nimbrel::test::GatedServer;
using nimbrel::test::Journal;
using nimbrel::test::PumpUntil;
using Peer = CHttpRequestManagerTestPeer;

// Taken from the manager, so the sums below follow its limit. The tests rely on 30 MiB being more
// than this: one such request in flight makes the next one wait.
constexpr uint64_t kBudget = CHttpRequestManager::kInFlightBudget;
constexpr uint64_t kMiB = 1 << 20;

// Shared setting for the tests: a gated server, a journal of completions and progress, and a check
// after each test that the manager's books are back at zero. The manager is one instance for the
// whole process, so anything left over would spill into the next test.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first call has to come from the main thread, because completions are later expected on
    // the thread recorded in `owner_`.
    CHttpRequestManager::GetInstance();  // the main thread owns the queue
    owner_ = std::this_thread::get_id();
  }
  void TearDown() override {
    // Requests still waiting at a gate could never finish, so all gates open before the wait. The
    // wait must end before the journal and the server are destroyed, since late completions would
    // still report to them.
    server_.OpenAll();
    EXPECT_TRUE(PumpUntil([] { return Peer::Held() == 0; }));
    EXPECT_EQ(Peer::BytesInFlight(), 0u);
    EXPECT_EQ(Peer::Pending(), 0u);
  }
  std::thread::id owner_;
  GatedServer server_;
  Journal journal_;
};

TEST_F(ManagerTest, SynchronousSendRunsOnTheCallerAndReportsNoCompletion) {
  auto r = journal_.Make(server_.Url("/sync?s=201"));
  r->SetMethod("POST");
  r->SetBody("{}");
  EXPECT_EQ(r->Send(0), 201u);
  std::string body;
  r->GetResponseBody(&body);
  EXPECT_EQ(body, "ok");
  // A completion posted by mistake would be delivered here; the total must stay at zero because
  // the result was already the return value.
  win::PumpMessages(20);
  EXPECT_EQ(journal_.Total(), 0u);

  // A missing wrapper or a missing request is answered with 1000, without an exchange.
  EXPECT_EQ(CHttpRequestManager::GetInstance()->SendRequest(nullptr, r->GetRequest(), 0), 1000u);
  EXPECT_EQ(CHttpRequestManager::GetInstance()->SendRequest(r, nullptr, 0), 1000u);
}

TEST_F(ManagerTest, AsynchronousSendAnswers200ThenCompletesOnceOnTheOwnerThread) {
  struct Row {
    std::string url;
    uint32_t expected;
    bool gated;
  };
  // The gated row proves that Send returns before the answer exists; the other row proves that a
  // failed connection is still accepted with 200 and told only by the completion.
  const std::vector<Row> rows = {
      {server_.Url("/gate/a?s=201"), 201, true},
      {"https://127.0.0.1:1/closed", 1002, false},  // nothing listens on port 1
  };
  for (const Row& row : rows) {
    CHttpRequest* r = journal_.Make(row.url);
    EXPECT_EQ(r->Send(1), 200u) << row.url;
    // While a request is in flight, the manager can find the wrapper from the inner request. The
    // entry is gone once the completion has been delivered, as the check at the end of the loop
    // shows.
    EXPECT_EQ(CHttpRequestManager::GetInstance()->FindRequest(r->GetRequest()), r);
    // The same request again while it is in flight is refused.
    EXPECT_EQ(r->Send(1), 1000u);
    if (row.gated) {
      // The gate is still shut, so no amount of pumping may bring a completion.
      win::PumpMessages(20);
      EXPECT_EQ(journal_.Count(r), 0u) << "completed before its answer";
      server_.Open("/gate/a?s=201");
    }
    ASSERT_TRUE(PumpUntil([&] { return journal_.Count(r) == 1; })) << row.url;
    win::PumpMessages(20);
    std::vector<Journal::Done> done = journal_.DoneOf(r);
    ASSERT_EQ(done.size(), 1u) << row.url;
    EXPECT_EQ(done[0].result, row.expected) << row.url;
    EXPECT_EQ(done[0].thread, owner_);
    EXPECT_EQ(CHttpRequestManager::GetInstance()->FindRequest(r->GetRequest()), nullptr);
  }
  // The asynchronous path refuses the same missing arguments, at once and with 1000 in place of
  // the usual 200.
  CHttpRequest wrapper;
  EXPECT_EQ(CHttpRequestManager::GetInstance()->SendRequest(nullptr, wrapper.GetRequest(), 1), 1000u);
  EXPECT_EQ(CHttpRequestManager::GetInstance()->SendRequest(&wrapper, nullptr, 1), 1000u);
}

// The budget is weighed before a request's own size is added; once over it,
// requests wait and start from later completions, in arrival order.
TEST_F(ManagerTest, BudgetHoldsRequestsBackAndReleasesThemInOrder) {
  auto a = journal_.Make(server_.Url("/gate/a"), kBudget);    // 0 in flight: starts
  auto b = journal_.Make(server_.Url("/gate/b"), 0);          // exactly the budget: starts
  auto c = journal_.Make(server_.Url("/gate/c"), 1);          // still exactly the budget: starts
  auto d = journal_.Make(server_.Url("/gate/d"), 30 * kMiB);  // one byte over: waits
  auto e = journal_.Make(server_.Url("/gate/e"), 0);          // waits behind it
  for (CHttpRequest* r : {a, b, c, d, e}) ASSERT_EQ(r->Send(1), 200u);
  // Only started requests are counted: kBudget + 0 + 1. The 30 MiB of d and the 0 of e are added
  // when those start, although Send has already answered 200 for both.
  EXPECT_EQ(Peer::BytesInFlight(), kBudget + 1);
  EXPECT_EQ(Peer::Pending(), 2u);
  // Wait for all three at the server, so that none of them is still in the queue when b is let go;
  // the next step depends on an empty queue.
  ASSERT_TRUE(PumpUntil([&] { return server_.Arrivals().size() == 3; }));

  // Nothing is queued behind the running three, so the first waiting one
  // starts although it crosses the budget; the one after it does not.
  server_.Open("/gate/b");
  ASSERT_TRUE(PumpUntil([&] { return server_.Arrived("/gate/d"); }));
  // b was counted as 0, so its end frees nothing: the sum is the earlier kBudget + 1 plus d's 30
  // MiB.
  EXPECT_EQ(Peer::BytesInFlight(), kBudget + 1 + 30 * kMiB);
  EXPECT_EQ(Peer::Pending(), 1u);
  // e would have had time to arrive here if one completion could release more than d.
  win::PumpMessages(50);
  EXPECT_FALSE(server_.Arrived("/gate/e"));

  server_.Open("/gate/a");
  ASSERT_TRUE(PumpUntil([&] { return server_.Arrived("/gate/e"); }));
  // a gives back the whole kBudget, which leaves c's 1 byte and d's 30 MiB; e adds 0. That is
  // still over the budget, so e too starts by the rule for an empty queue, not because there is
  // room.
  EXPECT_EQ(Peer::BytesInFlight(), 1 + 30 * kMiB);
  EXPECT_EQ(Peer::Pending(), 0u);

  server_.OpenAll();
  ASSERT_TRUE(PumpUntil([&] { return journal_.Total() == 5; }));
  win::PumpMessages(20);
  for (CHttpRequest* r : {a, b, c, d, e}) {
    ASSERT_EQ(journal_.Count(r), 1u);
    EXPECT_EQ(journal_.DoneOf(r)[0].result, 200u);
  }
  EXPECT_EQ(Peer::BytesInFlight(), 0u);
}

// A request sent from inside a completion starts at once while the budget
// allows, and the manager counts what it counted, whatever the caller later
// writes into the wrapper.
TEST_F(ManagerTest, FollowUpFromACompletionAndChangedSizesKeepTheBooks) {
  auto follow = journal_.Make(server_.Url("/follow"), 5 * kMiB);
  // Make is given the address of this function, so it has to stay in scope until `first` has
  // completed. It runs inside the completion, on the owner thread.
  std::function<void(uint32_t)> send_follow_up = [&](uint32_t) { EXPECT_EQ(follow->Send(1), 200u); };
  auto first = journal_.Make(server_.Url("/gate/first"), 10 * kMiB, &send_follow_up);
  ASSERT_EQ(first->Send(1), 200u);
  // The 10 MiB were counted at Send. If the completion took off the new size instead, 10485760 - 1
  // = 10485759 bytes would stay in flight and the last check would fail.
  first->SetPayloadSize(1);  // too late to matter
  server_.Open("/gate/first");
  ASSERT_TRUE(PumpUntil([&] { return journal_.Count(follow) == 1; }));
  EXPECT_EQ(journal_.DoneOf(follow)[0].result, 200u);
  EXPECT_EQ(Peer::BytesInFlight(), 0u);
}

TEST_F(ManagerTest, RefusedEnqueueAnswers1000AndARefusedPendingRequestCompletesWith1000) {
  // The queue refuses as when the worker a task needs cannot be started.
  nuvra::thread::testing::SetEnqueueRefusal([] { return true; });
  auto refused = journal_.Make(server_.Url("/refused"), 3 * kMiB);
  // Here the caller learns of the refusal from Send itself, so no completion follows, and the 3
  // MiB and the held entry must both be undone.
  EXPECT_EQ(refused->Send(1), 1000u);
  EXPECT_EQ(Peer::BytesInFlight(), 0u);
  EXPECT_EQ(Peer::Held(), 0u);
  nuvra::thread::testing::SetEnqueueRefusal(nullptr);

  // 30 MiB is over the budget, so the second request is kept by the manager and does not reach the
  // queue yet. Both sends are answered with 200.
  auto big = journal_.Make(server_.Url("/gate/big"), 30 * kMiB);
  auto waiting = journal_.Make(server_.Url("/waiting"), 2 * kMiB);
  ASSERT_EQ(big->Send(1), 200u);
  ASSERT_EQ(waiting->Send(1), 200u);
  EXPECT_EQ(Peer::Pending(), 1u);
  // Set before the gate opens, so that the refusal meets the attempt to start `waiting` that
  // follows the completion of `big`. That caller already has its 200, so a completion with 1000 is
  // the only way left to tell it.
  nuvra::thread::testing::SetEnqueueRefusal([] { return true; });
  server_.Open("/gate/big");
  ASSERT_TRUE(PumpUntil([&] { return journal_.Total() == 2; }));
  nuvra::thread::testing::SetEnqueueRefusal(nullptr);
  win::PumpMessages(50);

  EXPECT_EQ(journal_.Count(refused), 0u);
  ASSERT_EQ(journal_.Count(big), 1u);
  EXPECT_EQ(journal_.DoneOf(big)[0].result, 200u);
  ASSERT_EQ(journal_.Count(waiting), 1u);
  EXPECT_EQ(journal_.DoneOf(waiting)[0].result, 1000u);
  EXPECT_EQ(journal_.DoneOf(waiting)[0].thread, owner_);
  EXPECT_FALSE(server_.Arrived("/waiting"));
  EXPECT_EQ(Peer::BytesInFlight(), 0u);
}

// Covers both places where a cancel can find a request: with a worker in the middle of an upload,
// and still held back by the budget. Each must end in exactly one completion with 1001 on the
// owner thread.
TEST_F(ManagerTest, CancelEndsARunningUploadAndAWaitingRequestWith1001) {
  std::string body(4 * kMiB, 'x');
  // Declared as 30 MiB although the body has 4: the budget goes by the declared size, and this
  // keeps the next request waiting.
  auto upload = journal_.Make(server_.Url("/stall"), 30 * kMiB);
  upload->SetMethod("PUT");
  upload->SetBodyData(body.data(), body.size());
  upload->SetProgressCallback(&Journal::OnProgress, &journal_);
  auto waiting = journal_.Make(server_.Url("/never"));
  ASSERT_EQ(upload->Send(1), 200u);
  ASSERT_EQ(waiting->Send(1), 200u);
  EXPECT_EQ(Peer::Pending(), 1u);
  waiting->Cancel();

  // The first progress report shows that the upload is running; a cancel before that could meet it
  // while still queued.
  ASSERT_TRUE(PumpUntil([&] { return !journal_.ProgressOf(upload).empty(); }));
  upload->Cancel();
  ASSERT_TRUE(PumpUntil([&] { return journal_.Total() == 2; }));
  win::PumpMessages(20);
  for (auto* r : {upload, waiting}) {
    ASSERT_EQ(journal_.Count(r), 1u);
    EXPECT_EQ(journal_.DoneOf(r)[0].result, 1001u);
    EXPECT_EQ(journal_.DoneOf(r)[0].thread, owner_);
  }
  // A request cancelled while waiting never opens an exchange.
  EXPECT_FALSE(server_.Arrived("/never"));
}

TEST_F(ManagerTest, ProgressIsAPercentOnTheWorkerAndOnlyForAsynchronousRequests) {
  // 1048576 + 123 bytes is 32 full buffers of 32768 and a rest of 123, so the last step of the
  // upload is a partial one.
  std::string body(1 * kMiB + 123, 'p');
  auto sync = journal_.Make(server_.Url("/up"));
  auto async = journal_.Make(server_.Url("/up?close=1"));  // download of unknown size
  for (auto* r : {sync, async}) {
    r->SetMethod("PUT");
    r->SetBodyData(body.data(), body.size());
    r->SetProgressCallback(&Journal::OnProgress, &journal_);
  }
  // The callback is set on both requests, yet the synchronous one must leave it uncalled.
  EXPECT_EQ(sync->Send(0), 200u);
  EXPECT_TRUE(journal_.ProgressOf(sync).empty());

  ASSERT_EQ(async->Send(1), 200u);
  ASSERT_TRUE(PumpUntil([&] { return journal_.Count(async) == 1; }));
  std::vector<Journal::Progress> p = journal_.ProgressOf(async);
  ASSERT_GE(p.size(), 3u);
  // The upload climbs to 100; then the answer, of unknown length, reports 0.
  size_t hundred = 0;
  while (hundred < p.size() && p[hundred].percent != 100) ++hundred;
  // Reaching the end of the list would mean that the upload never reported 100.
  ASSERT_LT(hundred, p.size());
  // Order is checked only up to the first 100, since the reports for the answer start again at 0.
  for (size_t i = 1; i <= hundred; ++i) EXPECT_LE(p[i - 1].percent, p[i].percent);
  ASSERT_GT(p.size(), hundred + 1);
  EXPECT_EQ(p.back().percent, 0u);
  // Callbacks run on a worker, so a progress callback must not assume the owner thread.
  for (const auto& step : p) EXPECT_NE(step.thread, owner_);
}

// Fresh default options whatever the request had: the floor of 300 s and
// the proxy the user's settings name, on both paths.
TEST_F(ManagerTest, EveryRequestGetsTheTimeoutFloorAndTheResolvedProxy) {
  const char16_t kKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  nimbrel::test::ConnectProxy proxy;
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_CURRENT_USER, kKey, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &key,
                                 nullptr),
            win::ERROR_SUCCESS);
  const uint32_t enable = 1;
  const std::u16string server = nuvra::network::Utf8ToWide(proxy.Address());
  // The flag is a 4-byte value. The size of a REG_SZ is given in bytes and includes the closing
  // null: an address of 14 characters takes (14 + 1) * 2 = 30.
  win::RegSetValueExW(key, u"ProxyEnable", 0, win::REG_DWORD, reinterpret_cast<const uint8_t*>(&enable), 4);
  win::RegSetValueExW(key, u"ProxyServer", 0, win::REG_SZ, reinterpret_cast<const uint8_t*>(server.c_str()),
                      static_cast<uint32_t>((server.size() + 1) * 2));
  win::RegCloseKey(key);

  // Values below and above the floor: 600 also ends as 300, which shows that the preset is
  // replaced and not just raised to a minimum. The buffer size of 777 is there for the same
  // reason.
  for (double preset : {5.0, 60.0, 600.0}) {
    for (uint16_t async : {0, 1}) {
      auto r = journal_.Make(server_.Url("/opt"));
      auto options = nuvra::network::Win32HttpRequestOptions::Create();
      options->SetTimeout(preset);
      options->SetBufferSize(777);
      r->GetRequest()->SetOptions(options);
      const uint32_t sent = r->Send(async);
      if (async) {
        EXPECT_EQ(sent, 200u);
        ASSERT_TRUE(PumpUntil([&] { return journal_.Count(r) == 1; }));
        EXPECT_EQ(journal_.DoneOf(r)[0].result, 200u);
      } else {
        EXPECT_EQ(sent, 200u);
      }
      // The request now carries the options it was sent with, not those set above. The cast is
      // needed for the getters that only the Win32 class has.
      auto used = std::dynamic_pointer_cast<nuvra::network::Win32HttpRequestOptions>(r->GetRequest()->GetOptions());
      ASSERT_TRUE(used);
      EXPECT_EQ(used->GetTimeout(), 300.0) << preset;
      EXPECT_EQ(used->GetBufferSize(), 32768u);
      EXPECT_EQ(used->GetProxy(), proxy.Address());
    }
  }
  // Three presets on two paths make six exchanges, and each one really went through the proxy.
  EXPECT_EQ(proxy.RequestLines().size(), 6u);
  // Removed before the direct send and for the tests that follow. The count staying at 6 shows
  // that the proxy is looked up for each request and not remembered.
  win::RegDeleteTreeW(win::HKEY_CURRENT_USER, kKey);

  auto direct = journal_.Make(server_.Url("/direct"));
  EXPECT_EQ(direct->Send(0), 200u);
  auto used = std::dynamic_pointer_cast<nuvra::network::Win32HttpRequestOptions>(direct->GetRequest()->GetOptions());
  EXPECT_EQ(used->GetProxy(), "");
  EXPECT_EQ(proxy.RequestLines().size(), 6u);
}

// The minimum body rate comes from the product's settings, on both paths:
// with a window of 1 s a body trickled at 100 bytes per second ends with the
// time-out instead of holding the caller for the 1000 s it would take.
TEST_F(ManagerTest, MinimumRateComesFromTheSettings) {
  using nuvra::network::Win32HttpRequestOptions;
  const std::u16string section = std::u16string(kSettingsRoot) + u"PXGeneral";
  // With neither value in the registry the defaults apply: 1024 bytes per second over 60 seconds.
  auto defaults = journal_.Make(server_.Url("/rate"));
  EXPECT_EQ(defaults->Send(0), 200u);
  auto used = std::dynamic_pointer_cast<Win32HttpRequestOptions>(defaults->GetRequest()->GetOptions());
  ASSERT_TRUE(used);
  EXPECT_EQ(used->GetMinimumRate(), 1024u);
  EXPECT_EQ(used->GetMinimumRateWindow(), 60u);

  nimbrel::test::SetDword(win::HKEY_CURRENT_USER, section, u"iHttpMinimumBytesPerSecond", 4096);
  nimbrel::test::SetDword(win::HKEY_CURRENT_USER, section, u"iHttpMinimumRateSeconds", 1);
  nimbrel::test::RawTlsServer trickle({[](nimbrel::test::RawConnection& c) {
                                        c.ReadRequest();
                                        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
                                        c.SendTrickle(std::string(100000, 't'), 10, 100);
                                      }},
                                      nimbrel::test::TlsOptions());
  // About 100 bytes arrive in the window of 1 s where 4096 are asked for, so both passes end with
  // 1004: as the return value of the synchronous send, and in the completion of the other, which
  // was accepted with 200.
  for (uint16_t async : {0, 1}) {
    auto r = journal_.Make(trickle.Url("/slow"));
    if (async) {
      EXPECT_EQ(r->Send(1), 200u);
      ASSERT_TRUE(PumpUntil([&] { return journal_.Count(r) == 1; }));
      EXPECT_EQ(journal_.DoneOf(r)[0].result, 1004u);
    } else {
      EXPECT_EQ(r->Send(0), 1004u);
    }
    used = std::dynamic_pointer_cast<Win32HttpRequestOptions>(r->GetRequest()->GetOptions());
    EXPECT_EQ(used->GetMinimumRate(), 4096u);
    EXPECT_EQ(used->GetMinimumRateWindow(), 1u);
  }
  // Left in place, these values would apply to the requests of later tests too.
  nimbrel::test::DeleteValue(win::HKEY_CURRENT_USER, section, u"iHttpMinimumBytesPerSecond");
  nimbrel::test::DeleteValue(win::HKEY_CURRENT_USER, section, u"iHttpMinimumRateSeconds");
}

TEST_F(ManagerTest, MigrationHeaderReachesTheDataManagerOnBothPathsBeforeTheCompletion) {
  struct Row {
    const char* path;
    bool drops;
  };
  // Only a 403 together with the header drops the discovered state; the header on a 200 or a plain
  // 403 leaves it alone.
  const Row rows[] = {{"/m?s=403&m=1", true}, {"/m?s=200&m=1", false}, {"/m?s=403", false}};
  for (const Row& row : rows) {
    for (uint16_t async : {0, 1}) {
      // Set again for each pass, because a pass that drops the state leaves it cleared for the
      // next.
      COrviaDataManagerTestPeer::MarkDiscovered();
      // Starts as true, so a row that drops the state can pass only if `look` ran and found it
      // already gone. A synchronous send has no completion, so this is checked for the
      // asynchronous pass alone.
      bool discovered_in_completion = true;
      std::function<void(uint32_t)> look = [&](uint32_t) {
        discovered_in_completion = COrviaDataManagerTestPeer::Discovered();
      };
      auto r = journal_.Make(server_.Url(row.path), 0, &look);
      const uint32_t sent = r->Send(async);
      if (async) {
        EXPECT_EQ(sent, 200u);
        ASSERT_TRUE(PumpUntil([&] { return journal_.Count(r) == 1; }));
        EXPECT_EQ(discovered_in_completion, !row.drops) << row.path;
      }
      EXPECT_EQ(COrviaDataManagerTestPeer::Discovered(), !row.drops) << row.path << " async " << async;
      if (row.drops) {
        // Dropping clears the stored address as well as the flag, so a stale one cannot be used
        // afterwards.
        EXPECT_TRUE(COrviaDataManager::GetInstance()->Snapshot().send_api_base.empty());
      }
    }
  }
}

}  // namespace
