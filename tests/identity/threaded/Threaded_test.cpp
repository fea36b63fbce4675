// The data manager under concurrent callers: one renewal for two threads
// asking for a token at once while migration signals arrive, and one
// upload folder for two threads looking for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "identity/COrviaDataManager.h"
#include "identity/StoredAccounts.h"
#include "tests/identity/common/DataManagerTestPeer.h"
#include "tests/identity/common/IdentityEnvironment.h"
#include "tests/identity/common/TokenText.h"
#include "tests/support/TestPki.h"

namespace {

using nimbrel::test::IdentityEnvironment;
using nimbrel::test::RawConnection;
using nimbrel::test::RawTlsServer;
using Peer = COrviaDataManagerTestPeer;

COrviaDataManager* Dm() { return COrviaDataManager::GetInstance(); }

class ThreadedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { IdentityEnvironment::Get(); }
  void SetUp() override { nimbrel::test::ResetDataManager(); }
  void TearDown() override { nimbrel::test::ResetDataManager(); }
};

TEST_F(ThreadedTest, TwoCallersMakeOneGrantWhileMigrationSignalsArrive) {
  std::atomic<bool> arrived{false};
  const std::string answer = nimbrel::test::HttpOk(
      R"({"access_token":"renewed","expires_in":3600000,"refresh_token":")" + nimbrel::test::RefreshJwt(1209600000) +
      R"(","displayName":"Ann"})");
  RawTlsServer::Script slow = [&](RawConnection& c) {
    if (c.ReadRequest().empty()) return;
    arrived = true;
    c.Stall(300);
    c.Send(answer);
    c.Close();
  };
  RawTlsServer raw({slow, nimbrel::test::Answer("HTTP/1.1 500 No\r\nContent-Length: 0\r\n\r\n")},
                   nimbrel::test::TlsOptions());
  const std::string host = raw.Url("");
  Peer::Edit([&](COrviaDataManager::Fields& f) { f.identity_host = host; });
  ASSERT_TRUE(StoredAccounts().Save(StoredAccounts::kRemotePlaceholder, "old", "1", "stored.refresh", "9223372036854775807",
                                    "", "", "", "ann@example.test", 1));

  std::string first, second;
  uint16_t first_ok = 0, second_ok = 0;
  std::atomic<bool> done{false};
  std::thread signals([&] {
    const uint32_t forbidden = 403, ok = 200;
    while (!done) {
      Dm()->OnMigrationInfo(&ok, "completed;moved");
      Dm()->OnMigrationInfo(&forbidden, "completed");
      // Once the grant is in flight, real signals drop the bases under it.
      if (arrived) Dm()->OnMigrationInfo(&forbidden, "Completed;moved");
      Dm()->Snapshot();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread a([&] { first_ok = Dm()->GetAccessToken(&first); });
  std::thread b([&] { second_ok = Dm()->GetAccessToken(&second); });
  a.join();
  b.join();
  done = true;
  signals.join();

  EXPECT_EQ(first_ok, 1);
  EXPECT_EQ(second_ok, 1);
  EXPECT_EQ(first, "renewed");
  EXPECT_EQ(second, "renewed");
  EXPECT_EQ(raw.Connections(), 1);
  EXPECT_EQ(raw.Requests().size(), 1u);
  EXPECT_TRUE(Dm()->GetIdentityHost().empty());  // the signals did drop it
}

TEST_F(ThreadedTest, TwoLookupsCreateOneUploadFolder) {
  IdentityEnvironment& env = IdentityEnvironment::Get();
  ASSERT_TRUE(nimbrel::test::SignInByDeviceGrant());
  ASSERT_EQ(Dm()->Initialize(nullptr), 1);
  nimbrel::services::Fault none;  // the send API knows no upload folder
  none.method = "POST";
  none.path = "/send/v1/find_upload_folder";
  none.status = 404;
  none.times = 0;
  env.server().faults().Add(none);
  Dm()->SetUploadFolderName("Made Once");
  std::string first, second, root;
  std::thread a([&] { Dm()->GetUploadFolderId(&first); });
  std::thread b([&] { Dm()->GetUploadFolderId(&second); });
  std::thread c([&] { Dm()->GetRootFolderId(&root); });
  a.join();
  b.join();
  c.join();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, second);
  EXPECT_FALSE(root.empty());
  EXPECT_EQ(env.server().log().Matching("POST", "/api/v1/folders/" + root).size(), 1u);
  EXPECT_EQ(env.server().log().Matching("GET", "/api/v1/root").size(), 1u);
}

}  // namespace
