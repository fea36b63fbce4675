// The send service's block-upload branch through the bridge, against the
// services stand-in and the synchronizer stand-in program, which the
// process's synchronizer client launches itself: which uploads go to the
// synchronizer, what they store, and the migration signal that makes the
// process's client and clears the synchronizer's cache.
//
// The block-upload switches are read once per process: the switch case runs
// in a ctest entry of its own (NIMBREL_TEST_BLOCK_SWITCHES=1), which turns
// them on before the first read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/text/utf.h"
#include "synchronizer/client/CSynchronizerClient.h"
#include "synchronizer/client/SynchronizerSettings.h"
#include "tests/bridge/common/SendTestEnvironment.h"
#include "tests/identity/common/IdentityEnvironment.h"
#include "tests/support/RegistryTestUtil.h"
#include "tests/support/TestEnvironment.h"
#include "tests/synchronizer/support/StandinSynchronizer.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::test::Bridge;
using nimbrel::test::Eventually;
using nimbrel::test::Server;

constexpr char kRestAgent[] = "Brevant Folinar (26.2.22031) / BZDFileStore Uploader";
constexpr char kSynchronizerAgent[] = "BrevantQuillSync";

// The program's stand-in, set up before the process's client is first made
// (with short waits); its runs end with the program.
nimbrel::test::StandinSynchronizer& Standin() {
  static nimbrel::test::StandinSynchronizer* standin = [] {
    SetProcessSynchronizerSettings(nimbrel::test::StandinClientSettings());
    return new nimbrel::test::StandinSynchronizer();
  }();
  return *standin;
}

// Completions and progress arrive on the synchronizer client's threads for
// block uploads, on this one for REST uploads.
struct Host {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, std::string>> completions;  // code, asset id
  int progress = 0;

  static void OnCompletion(uint32_t code, std::u16string, std::u16string, void* context, std::u16string asset) {
    auto* host = static_cast<Host*>(context);
    std::lock_guard<std::mutex> lock(host->mutex);
    host->completions.emplace_back(code, nimbrel::text::Utf16ToUtf8(asset));
  }
  static uint8_t OnProgress(uint32_t, std::u16string, std::u16string, void* context) {
    auto* host = static_cast<Host*>(context);
    std::lock_guard<std::mutex> lock(host->mutex);
    ++host->progress;
    return 1;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return completions.size();
  }
};

size_t UploadsWithAgent(const std::string& agent) {
  size_t n = 0;
  for (const auto& e : Server().log().Entries()) {
    if (e.path.rfind("/upload/v1/assets", 0) == 0 && e.Header("User-Agent") == agent) ++n;
  }
  return n;
}

// Uploads a fresh file from `source`: through the synchronizer when `block`.
void ExpectUploadRoute(SourceApplication source, bool block) {
  const fs::path dir = nimbrel::test::MakeTempDir("upload");
  const std::string name = "attachment-" + std::to_string(source) + (block ? "-block" : "") + ".bin";
  const fs::path file = nimbrel::test::WriteTestFile(dir, name, 200000, source + 1);
  const std::string sha256 = nimbrel::test::Sha256OfFile(file);
  const size_t rest_before = UploadsWithAgent(kRestAgent);
  const size_t block_before = UploadsWithAgent(kSynchronizerAgent);
  UploadFilesRequest request;
  request.async = 1;
  request.file_paths = {nimbrel::text::Utf8ToUtf16(file.string())};
  request.source_application = source;
  Host host;
  ASSERT_EQ(Bridge().UploadFiles(request, &Host::OnCompletion, &Host::OnProgress, &host), kSendOk);
  ASSERT_TRUE(nimbrel::test::PumpUntil([&] { return host.Count() > 0; }, std::chrono::seconds(30)));
  nimbrel::test::PumpFor(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> lock(host.mutex);
  ASSERT_EQ(host.completions.size(), 1u);
  EXPECT_EQ(host.completions[0].first, block ? kWorkflowSuccess : kSendOk);
  const auto asset = Server().state().Asset(host.completions[0].second);
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->sha256, sha256);
  EXPECT_EQ(asset->name, name);
  EXPECT_GT(host.progress, 0);
  EXPECT_EQ(UploadsWithAgent(kRestAgent), rest_before + (block ? 0 : 1));
  EXPECT_EQ(UploadsWithAgent(kSynchronizerAgent), block_before + (block ? 1 : 0));
  EXPECT_EQ(fs::exists(file), !block) << "the synchronizer deletes what it uploaded";
}

// First in the program: no synchronizer client exists yet, so the signal
// itself must make the process's client.
TEST(BlockUploadBridge, AMigrationAnswerMakesTheClientAndClearsTheSynchronizersCache) {
  if (std::getenv("NIMBREL_TEST_BLOCK_SWITCHES") != nullptr) GTEST_SKIP() << "the switch run";
  Standin();
  nimbrel::test::ResetSendState();
  nimbrel::services::Fault moved = nimbrel::test::Answer("GET", "/api/base_uris", 403, "{}");
  moved.headers = {{"x-zrl-migration-info", "completed; moved to eu"}};
  Server().faults().Add(moved);
  EXPECT_NE(Bridge().Connect(), kSendOk);
  EXPECT_TRUE(Eventually([] { return !Standin().Events("cache_cleared").empty(); }));
  EXPECT_EQ(Standin().CommandsNamed("ClearCacheForZDAPI").size(), 1u);
}

TEST(BlockUploadBridge, SourceApplications5To7GoToTheSynchronizerOthersRest) {
  if (std::getenv("NIMBREL_TEST_BLOCK_SWITCHES") != nullptr) GTEST_SKIP() << "the switch run";
  Standin();
  nimbrel::test::ResetSendState();
  nimbrel::test::ConnectOrFail();
  ASSERT_FALSE(Bridge().IsBlockUploadEnabled()) << "no experiment in the registry";
  const std::pair<SourceApplication, bool> routes[] = {{0, false}, {1, false}, {4, false}, {5, true},
                                                       {6, true},  {7, true},  {8, false}, {9, false}};
  for (const auto& [source, block] : routes) {
    SCOPED_TRACE("source application " + std::to_string(source));
    ExpectUploadRoute(source, block);
  }
}

TEST(BlockUploadSwitch, BothSwitchesOnSendEveryFileToTheSynchronizer) {
  if (std::getenv("NIMBREL_TEST_BLOCK_SWITCHES") == nullptr) GTEST_SKIP() << "run by its own ctest entry";
  Standin();
  nimbrel::test::IdentityEnvironment::Get();  // writes the product's registry first
  const std::u16string experiment = u"Software\\Brevant\\Brevant Folinar\\ZD\\JUVExperiments\\cOutlookBlockUpload";
  nimbrel::test::SetDword(win::HKEY_CURRENT_USER, experiment, u"bIsApplicableForCurrentLocale", 1);
  nimbrel::test::SetDword(win::HKEY_CURRENT_USER, experiment, u"bIsApplicableForCurrentGeo", 1);
  nimbrel::test::SetDword(win::HKEY_CURRENT_USER, experiment, u"iVariant", 2);
  nimbrel::test::ResetSendState();
  nimbrel::test::ConnectOrFail();
  ASSERT_TRUE(Bridge().IsBlockUploadEnabled());
  ExpectUploadRoute(0, true);
}

}  // namespace
