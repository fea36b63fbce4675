// A host that deletes the bridge inside a completion the upload calls on the
// host's thread, within UploadFiles, with more files queued: the call ends
// there and touches nothing of the deleted service (ASan sees any use). A
// program of its own, since the deletion shuts the request manager down.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/utf.h"
#include "tests/bridge/common/SendTestEnvironment.h"
#include "tests/support/TestEnvironment.h"

namespace {

using nimbrel::test::Bridge;
using nimbrel::test::HostCalls;
using nimbrel::test::Server;

void DeleteOnUpload(uint32_t code, std::u16string path, std::u16string name, void* context,
                    std::u16string asset_id) {
  HostCalls::OnUpload(code, std::move(path), std::move(name), context, std::move(asset_id));
  nimbrel::test::DeleteBridge();
}

TEST(DeleteInSyncCallbackTest, TheUploadLoopEndsWithTheBridge) {
  nimbrel::test::ResetSendState();
  nimbrel::test::ConnectOrFail();
  const auto dir = nimbrel::test::MakeTempDir("delete");
  const auto file = nimbrel::test::WriteTestFile(dir, "queued.pdf", 1000);
  UploadFilesRequest upload;
  upload.async = 1;
  upload.file_paths = {nimbrel::text::Utf8ToUtf16((dir / "missing.pdf").string()),
                       nimbrel::text::Utf8ToUtf16(file.string()), nimbrel::text::Utf8ToUtf16(file.string())};
  HostCalls calls;
  EXPECT_EQ(Bridge().UploadFiles(upload, DeleteOnUpload, HostCalls::OnProgress, &calls), kSendRequestNotBuilt);
  nimbrel::test::PumpFor(std::chrono::milliseconds(300));
  ASSERT_EQ(calls.uploads.size(), 1u);
  EXPECT_EQ(calls.uploads[0].code, kSendRequestNotBuilt);
  EXPECT_EQ(Server().log().Matching("POST", "/upload/v1/assets").size(), 0u) << "nothing sent after the deletion";
}

}  // namespace
