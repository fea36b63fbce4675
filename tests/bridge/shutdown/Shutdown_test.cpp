// Deleting the bridge while requests are in flight: the requests end, their
// contexts are freed, and no host callback comes afterwards. A program of its
// own, since the deletion shuts the request manager down for the process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/text/utf.h"
#include "tests/bridge/common/SendTestEnvironment.h"
#include "tests/support/TestEnvironment.h"

namespace {

using nimbrel::test::Bridge;
using nimbrel::test::HostCalls;
using nimbrel::test::Server;


// The host deletes the bridge inside the link's callback, while its upload
// is still on its way.
void DeleteOnLink(uint32_t code, std::u16string& asset_id, std::u16string& link, std::u16string& token,
                  void* context) {
  HostCalls::OnLink(code, asset_id, link, token, context);
  nimbrel::test::DeleteBridge();
}

TEST(ShutdownTest, DeletedInsideACallbackWithAnUploadInFlight) {
  nimbrel::test::ResetSendState();
  nimbrel::test::ConnectOrFail();
  HostCalls calls;

  nimbrel::services::Fault stall;
  stall.method = "POST";
  stall.path = "/upload/v1/assets";
  stall.stall = std::chrono::milliseconds(8000);
  Server().faults().Add(stall);
  const auto file = nimbrel::test::WriteTestFile(nimbrel::test::MakeTempDir("shutdown"), "slow.pdf", 10000);
  UploadFilesRequest upload;
  upload.async = 1;
  upload.file_paths = {nimbrel::text::Utf8ToUtf16(file.string())};
  ASSERT_EQ(Bridge().UploadFiles(upload, HostCalls::OnUpload, HostCalls::OnProgress, &calls), kSendOk);
  // The upload's body is out and its answer stalls.
  ASSERT_TRUE(nimbrel::test::PumpUntil([&] { return Server().log().Matching("POST", "/upload/v1/assets").size() == 1; }));

  std::u16string path = u"/tmp/a.pdf", asset, link;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Bridge().CreatePublicLink(&asset, &path, &link, 1, DeleteOnLink, &calls, 0, 0, ""), kSendOk);
  ASSERT_TRUE(nimbrel::test::PumpUntil([&] { return !calls.links.empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "the stalled upload was cancelled";
  nimbrel::test::PumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(calls.links.size(), 1u);
  EXPECT_EQ(calls.links[0].code, kSendOk);
  EXPECT_TRUE(calls.uploads.empty()) << "no callback after the bridge is gone";
}

}  // namespace
