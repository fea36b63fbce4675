// Block uploads end to end: the client launches the synchronizer stand-in,
// which uploads the file into the services stand-in with the signed-in
// user's token. The stand-in's script steers each route to its finish code.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "identity/COrviaDataManager.h"
#include "platform/text/utf.h"
#include "runtime/uri/UrlCodec.h"
#include "standins/services/Sha256.h"
#include "synchronizer/client/CSynchronizerClient.h"
#include "synchronizer/names/ChannelNames.h"
#include "tests/identity/common/IdentityEnvironment.h"
#include "tests/support/TestEnvironment.h"
#include "tests/synchronizer/support/StandinSynchronizer.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using nimbrel::test::Eventually;
constexpr uint32_t kLong = 30000;  // deadlines that only a broken run reaches

// What one upload's callbacks saw; they come on the client's threads.
struct Outcome {
  // Both callbacks write under this lock, and a test that looks at `progress` while the client
  // lives takes it too.
  std::mutex mutex;
  std::condition_variable changed;
  // Keeps each completion and not just the latest, so that a second one shows up in Count().
  std::vector<std::pair<uint32_t, std::string>> completions;  // code, detail
  std::vector<uint32_t> progress;
  std::string path, name;

  static void OnCompletion(uint32_t code, std::u16string path, std::u16string name, void* context,
                           std::u16string detail) {
    // `context` is the Outcome passed to QueueBlockUpload(), which therefore has to live until the
    // client makes no more calls; EndClients() brings that about.
    auto* o = static_cast<Outcome*>(context);
    std::lock_guard<std::mutex> lock(o->mutex);
    o->completions.emplace_back(code, nimbrel::text::Utf16ToUtf8(detail));
    o->path = nimbrel::text::Utf16ToUtf8(path);
    o->name = nimbrel::text::Utf16ToUtf8(name);
    o->changed.notify_all();
  }
  static uint8_t OnProgress(uint32_t percent, std::u16string, std::u16string, void* context) {
    auto* o = static_cast<Outcome*>(context);
    std::lock_guard<std::mutex> lock(o->mutex);
    // Kept in order of arrival and unchanged, so tests can check both the order and the limits.
    o->progress.push_back(percent);
    return 1;
  }
  // The first completion, waiting for it.
  std::pair<uint32_t, std::string> Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also catches a completion that came before the wait began. On a timeout the
    // pair returned matches no expected code, so the test fails and doesn't hang.
    if (!changed.wait_for(lock, std::chrono::milliseconds(kLong), [&] { return !completions.empty(); })) {
      return {0, "<none>"};
    }
    return completions[0];
  }
  // Final only after EndClients(); before that another completion could still arrive.
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return completions.size();
  }
};

std::string Sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  nimbrel::services::Sha256 digest;
  std::vector<char> chunk(1 << 16);
  // The last read usually comes up short and fails, yet gcount() tells that bytes came. A file of
  // 65539 bytes gives 65536, then 3 from a failed read, then 0, which ends the loop.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    digest.Update(chunk.data(), static_cast<size_t>(in.gcount()));
  }
  return digest.FinishHex();
}

// The same size and seed give the same bytes on every run. The stream is closed on return, so the
// caller can hash or upload the file at once.
fs::path WriteFile(const fs::path& path, size_t size, uint32_t seed) {
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < size; ++i) {
    // Wraps at 32 bits, and the top byte is written: seed 1 becomes 1015568748, so the first byte
    // is 60.
    seed = seed * 1664525u + 1013904223u;
    out.put(static_cast<char>(seed >> 24));
  }
  return path;
}

SynchronizerSettings Timings(uint32_t first_poll_ms, std::array<uint32_t, 5> delays_ms) {
  SynchronizerSettings s = nimbrel::test::StandinClientSettings();
  s.block_upload_first_poll_ms = first_poll_ms;
  s.block_upload_poll_delays_ms = delays_ms;
  return s;
}

class BlockUploadTest : public ::testing::Test {
 protected:
  // Sign-in comes before Initialize(), and the root folder and token are read after it. A failed
  // ASSERT here keeps the test body from running, so tests can count on root_ and token_.
  void SetUp() override {
    nimbrel::test::IdentityEnvironment::Get();
    nimbrel::test::ResetDataManager();
    ASSERT_TRUE(nimbrel::test::SignInByDeviceGrant());
    COrviaDataManager* dm = COrviaDataManager::GetInstance();
    ASSERT_EQ(dm->Initialize(nullptr), 1);
    dm->GetRootFolderId(&root_);
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(dm->GetAccessToken(&token_), 1);
    files_ = nimbrel::test::MakeTempDir("mail");
    standin_ = std::make_unique<nimbrel::test::StandinSynchronizer>();
  }

  void TearDown() override {
    EndClients();
    standin_.reset();
  }

  nimbrel::services::ServicesServer& Server() { return nimbrel::test::IdentityEnvironment::Get().server(); }

  // The pointer is borrowed: clients_ owns the client, and EndClients() drops that reference, so
  // tests don't use the pointer afterwards.
  CSynchronizerClient* NewClient(const SynchronizerSettings& settings) {
    clients_.push_back(
        CSynchronizerClient::Create(GetCommandsChannelName(), GetNotificationChannelName(), settings));
    return clients_.back().get();
  }

  void EndClients() {
    // All clients are shut down before the first reference is dropped.
    for (auto& client : clients_) client->Shutdown();
    clients_.clear();
  }

  // Uploads go into the root folder under the file's own name, which is what ExpectStored()
  // compares. The tests here leave asset_id empty.
  UploadRequest Request(const fs::path& file, const std::string& asset_id = "") const {
    UploadRequest request;
    request.file_path = file.string();
    request.file_name = file.filename().string();
    request.parent_folder_id = root_;
    request.asset_id = asset_id;
    return request;
  }

  // The stored asset's bytes are those of `sha256`, `size` long.
  void ExpectStored(const std::string& asset_id, const std::string& sha256, uint64_t size,
                    const std::string& name) {
    const auto asset = Server().state().Asset(asset_id);
    // Guards the reads of the optional below. It leaves only this helper, so the calling test goes
    // on after a failure.
    ASSERT_TRUE(asset.has_value()) << asset_id;
    EXPECT_TRUE(asset->filled);
    EXPECT_EQ(asset->size, size);
    EXPECT_EQ(asset->sha256, sha256);
    EXPECT_EQ(asset->name, name);
    EXPECT_EQ(asset->parent_id, root_);
  }

  std::string root_, token_;
  fs::path files_;
  // Declared before clients_, so if TearDown() didn't empty them, the clients would still be
  // destroyed first.
  std::unique_ptr<nimbrel::test::StandinSynchronizer> standin_;
  std::vector<std::shared_ptr<CSynchronizerClient>> clients_;
};

TEST_F(BlockUploadTest, StoresTheFilesBytesAndEndsOnceWith12) {
  // 3145735 bytes, 7 more than 3 MiB, so the size is no round multiple of a block.
  const fs::path file = WriteFile(files_ / "Quarterly report.pdf", 3 * 1024 * 1024 + 7, 3);
  // Taken now because the file is gone once its upload has succeeded.
  const std::string sha256 = Sha256(file);
  Outcome outcome;
  // The first poll comes at 300 ms and the long delays keep further ones out of the test, so the
  // command list below can be exact.
  CSynchronizerClient* client = NewClient(Timings(300, {0, 60000, 60000, 60000, 60000}));
  client->QueueBlockUpload(Request(file), &Outcome::OnCompletion, &Outcome::OnProgress, &outcome);
  const auto [code, asset_id] = outcome.Wait();
  ASSERT_EQ(code, kWorkflowSuccess);
  ExpectStored(asset_id, sha256, 3 * 1024 * 1024 + 7, "Quarterly report.pdf");
  EXPECT_EQ(outcome.path, file.string());
  EXPECT_EQ(outcome.name, "Quarterly report.pdf");
  // Checked without waiting: the file must already be gone when this completion arrives.
  EXPECT_FALSE(fs::exists(file)) << "the operation asks the synchronizer to delete it";
  {
    std::lock_guard<std::mutex> lock(outcome.mutex);
    ASSERT_FALSE(outcome.progress.empty());
    // Equal neighbours are allowed; only a step back fails.
    EXPECT_TRUE(std::is_sorted(outcome.progress.begin(), outcome.progress.end()));
    EXPECT_EQ(outcome.progress.back(), 100u);
  }

  // The first poll still goes out, 300 ms in, and changes nothing.
  ASSERT_TRUE(Eventually([&] {
    // Waiting for the poll's reply makes the command list complete before it is compared.
    for (const auto& reply : standin_->Events("reply")) {
      if (reply["command"] == "GetSynchronizerOpResponse") return true;
    }
    return false;
  }));
  const pid_t pid = standin_->Events("start").at(0)["pid"];
  // Compares the whole list in order: seven commands set up and start the job, and the eighth is
  // the single poll.
  EXPECT_EQ(standin_->Commands(pid),
            (std::vector<std::string>{"RegisterForChangeResourceNotification", "CreateRootResource", "GetId",
                                      "AddResource", "AddParentResource", "AddResourceOperation", "SetState",
                                      "GetSynchronizerOpResponse"}));
  EndClients();  // no monitor, no thread left to call
  // With the clients ended this count is final, so it also shows that the answered poll made no
  // second completion.
  EXPECT_EQ(outcome.Count(), 1u);

  const nlohmann::json operation = standin_->CommandsNamed("AddResourceOperation").at(0)["params"];
  // The journal holds a marker in place of the token, so the real one is checked through the
  // upload's Authorization header at the end.
  EXPECT_EQ(operation["req_accessToken"], "[token]");
  const std::string handle = operation["req_handle"];  // as the stand-in decoded the command once
  const UrlDecodedValue path = UrlDecodeAlloc(handle.data(), handle.size());
  ASSERT_TRUE(path);
  EXPECT_EQ(path.view(), file.string());
  EXPECT_NE(handle, file.string());
  EXPECT_EQ(standin_->JournalText().find(token_), std::string::npos) << "the token is never journaled";
  const auto uploads = Server().log().Matching("POST", "/upload/v1/assets");
  // One file must cause just one POST, however many commands and polls went round it.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Header("Authorization"), "Bearer " + token_);
}

// Each route of a job to its one finish code, each against a fresh
// stand-in (ids from 1 again).
TEST_F(BlockUploadTest, EveryRouteEndsOnceWithItsCode) {
  // These delays add up to 200 ms, so a job that gets no answer is soon through its polls. The
  // `patient` ones add up to 29 s, still below the 30 s that Wait() allows.
  const std::array<uint32_t, 5> quick = {0, 50, 50, 50, 50};
  // A failure notification must come before the fifth unanswered poll,
  // however slow the stand-in's upload attempt: polls that never run out.
  const std::array<uint32_t, 5> unhurried = {0, 60000, 60000, 60000, 60000};
  // The poll must find the upload done: generous delays, and a job that
  // is answered ends at that poll.
  const std::array<uint32_t, 5> patient = {0, 2000, 4000, 8000, 15000};
  // Says OK but carries no asset id, so the client learns that the upload ended and not what it
  // made.
  const std::string pending_ok = "GetSynchronizerOpResponse?STATUS=OK&HTTP_CODE=201";
  struct Case {
    const char* what;
    json script;
    std::array<uint32_t, 5> delays;
    uint32_t code;
    bool stored;    // the service holds the file's bytes; for 14 the detail names them
    int polls;      // GetSynchronizerOpResponse commands at the end; -1: any
    // Makes the service answer the upload with status 500, so the failure arises in a real upload
    // and not in the script.
    bool failing_service = false;
  };
  // The routes fall into groups: a reported failure ends with 18, an answered poll with 14 or 16,
  // five polls without a usable answer with 15, and a missing resource with 17. Code 16 still
  // expects stored bytes, since only the answer was unusable: one lacks the id, the other breaks
  // off inside a percent escape ("A%2").
  const Case cases[] = {
      {"failure notification 1", {{"block_upload", {{"run", "fail"}}}}, unhurried, 18, false, -1},
      {"failure notification 3", {{"block_upload", {{"run", "fail"}, {"failure_type", 3}}}}, unhurried, 18, false, -1},
      {"the service refuses the upload", json::object(), unhurried, 18, false, -1, true},
      {"a poll answered with the asset id", {{"block_upload", {{"notify", false}}}}, patient, 14, true, -1},
      {"a poll answered without an asset id",
       {{"block_upload", {{"notify", false}}},
        {"rules",
         {{{"command", "GetSynchronizerOpResponse"}, {"action", "reply"}, {"times", 0}, {"reply", pending_ok}}}}},
       patient, 16, true, 1},
      {"a poll answer that cannot be decoded",
       {{"block_upload", {{"notify", false}}},
        {"rules",
         {{{"command", "GetSynchronizerOpResponse"}, {"action", "reply"}, {"times", 0},
           {"reply", "GetSynchronizerOpResponse?STATUS=OK&RESP=%7B%22asset_id%22%3A%22A%2"}}}}},
       patient, 16, true, 1},
      {"five silent polls", {{"block_upload", {{"run", "never"}}}}, quick, 15, false, 5},
      {"a lower-case ok is no answer",
       {{"block_upload", {{"run", "never"}}},
        {"rules",
         {{{"command", "GetSynchronizerOpResponse"}, {"action", "reply"}, {"times", 0},
           {"reply", "GetSynchronizerOpResponse?STATUS=ok&RESP=%7B%22asset_id%22%3A%22A1%22%7D"}}}}},
       quick, 15, false, 5},
      {"no root resource: id=abc",
       {{"rules", {{{"command", "CreateRootResource"}, {"action", "reply"}, {"times", 0},
                    {"reply", "CreateRootResource?status=OK&id=abc"}}}}},
       quick, 17, false, 0},
      {"no job resource",
       {{"rules", {{{"command", "AddResource"}, {"action", "reply"}, {"times", 0},
                    {"reply", "AddResource?status=ERROR"}}}}},
       quick, 17, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = WriteFile(files_ / "route.bin", 64 * 1024 + 3, 9);
    const std::string sha256 = Sha256(file);
    standin_->WriteControl(c.script);
    if (c.failing_service) {
      nimbrel::services::Fault refuse;
      refuse.method = "POST";
      refuse.path = "/upload/v1/assets";
      refuse.status = 500;
      Server().faults().Add(refuse);
    }
    // Earlier routes have stored assets of their own, so the check below is on the difference.
    const size_t stored_before = Server().state().Assets(nimbrel::test::kUserId).size();
    Outcome outcome;
    CSynchronizerClient* client = NewClient(Timings(200, c.delays));
    client->QueueBlockUpload(Request(file), &Outcome::OnCompletion, &Outcome::OnProgress, &outcome);
    const auto [code, detail] = outcome.Wait();
    EXPECT_EQ(code, c.code);
    if (c.stored) {
      // A poll may be answered while the upload still runs.
      EXPECT_TRUE(Eventually([&] {
        for (const auto& step : standin_->Events("block_upload")) {
          if (step["step"] == "deleted") return true;
        }
        return false;
      }));
    }
    // Ends the client's threads before counting, so a late second completion can't slip past.
    EndClients();
    EXPECT_EQ(outcome.Count(), 1u);
    const auto assets = Server().state().Assets(nimbrel::test::kUserId);
    EXPECT_EQ(assets.size(), stored_before + (c.stored ? 1 : 0));
    // Only this code brings an asset id as its detail; on the other routes the detail must be
    // empty.
    if (c.code == kWorkflowPolledWithAsset) {
      ExpectStored(detail, sha256, 64 * 1024 + 3, "route.bin");
    } else {
      EXPECT_EQ(detail, "");
    }
    EXPECT_EQ(fs::exists(file), !c.stored) << "deleted only after its upload";
    if (c.polls >= 0) {
      EXPECT_EQ(standin_->CommandsNamed("GetSynchronizerOpResponse").size(), size_t(c.polls));
    }
    // Without a root or job resource the client must stop before it sends the operation.
    if (c.code == kWorkflowNoJobResource) {
      EXPECT_TRUE(standin_->CommandsNamed("AddResourceOperation").empty());
    }

    // A fault left in place could refuse the next route's upload.
    Server().faults().Clear();
    standin_.reset();  // ends this route's stand-in
    standin_ = std::make_unique<nimbrel::test::StandinSynchronizer>();
    std::error_code ec;
    // Routes that stored the file have already deleted it, so the error code is taken and ignored.
    fs::remove(file, ec);
  }
}

TEST_F(BlockUploadTest, NeverReachedEndsWith13) {
  standin_->WriteControl({{"pipes", false}});
  SynchronizerSettings settings = Timings(200, {0, 50, 50, 50, 50});
  // Few attempts and a short launch wait let the client give up well within the time Wait()
  // allows.
  settings.connect_attempts = 3;
  settings.launch_wait_ms = 100;
  Outcome outcome;
  const fs::path file = WriteFile(files_ / "never.bin", 1000, 1);
  NewClient(settings)->QueueBlockUpload(Request(file), &Outcome::OnCompletion, nullptr, &outcome);
  // The detail is empty and, as checked below, the file stays: nothing was uploaded, so nothing
  // may be deleted.
  EXPECT_EQ(outcome.Wait(), (std::pair<uint32_t, std::string>{kWorkflowUnavailable, ""}));
  EndClients();
  EXPECT_EQ(outcome.Count(), 1u);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(BlockUploadTest, ProgressIsHeldTo0To100) {
  // The job never runs; the script tells its progress and its end.
  auto notify = [](json pairs) { return json{{"pairs", std::move(pairs)}}; };
  // Sent when SetState arrives, the last command of a job's start. The client should turn -5 into
  // 0 and 150 into 100, pass 40 on although it is a step back, and drop the 70 for resource 9. The
  // type 0 message then ends the job with asset X1.
  standin_->WriteControl(
      {{"block_upload", {{"run", "never"}}},
       {"rules",
        {{{"command", "SetState"},
          {"notify",
           {notify({{"type", "2"}, {"resourceID", "2"}, {"progress", "-5"}}),
            notify({{"type", "2"}, {"resourceID", "2"}, {"progress", "150"}}),
            notify({{"type", "2"}, {"resourceID", "2"}, {"progress", "40"}}),
            notify({{"type", "2"}, {"resourceID", "9"}, {"progress", "70"}}),  // no such job
            notify({{"type", "0"}, {"resourceID", "2"}, {"jsonresponse", R"({"asset_id":"X1"})"}})}}}}}});
  Outcome outcome;
  const fs::path file = WriteFile(files_ / "progress.bin", 1000, 2);
  // The first poll is due after 60 s, later than Wait() gives up, so only the notifications can
  // end this job.
  NewClient(Timings(60000, {0, 60000, 60000, 60000, 60000}))
      ->QueueBlockUpload(Request(file), &Outcome::OnCompletion, &Outcome::OnProgress, &outcome);
  EXPECT_EQ(outcome.Wait(), (std::pair<uint32_t, std::string>{kWorkflowSuccess, "X1"}));
  EndClients();
  std::lock_guard<std::mutex> lock(outcome.mutex);
  EXPECT_EQ(outcome.progress, (std::vector<uint32_t>{0, 100, 40}));
}

// A synchronizer started again counts its ids from 1: the job it lost and
// the new job share id 2. The lost job's monitor never takes the new job's
// answer, and each ends once.
TEST_F(BlockUploadTest, AReusedIdAfterARelaunchNeverEndsAnotherJob) {
  standin_->WriteControl({{"block_upload", {{"run", "never"}}}});
  // The first poll waits a second and the delays add up to 7.5 s, so the lost job is still being
  // polled for while the new job runs under the same id.
  SynchronizerSettings settings = Timings(1000, {0, 500, 1000, 2000, 4000});
  settings.command_attempts = 3;  // one attempt may still reach the dying synchronizer
  CSynchronizerClient* client = NewClient(settings);
  Outcome lost, next;
  const fs::path lost_file = WriteFile(files_ / "lost.bin", 5000, 4);
  client->QueueBlockUpload(Request(lost_file), &Outcome::OnCompletion, nullptr, &lost);
  // SetState is the last command of a job's start, so the first job is fully set up when its
  // synchronizer is killed.
  ASSERT_TRUE(Eventually([&] { return !standin_->CommandsNamed("SetState").empty(); }));
  ASSERT_EQ(standin_->Running().size(), 1u);
  const pid_t first = standin_->Running()[0];
  standin_->KillAll();  // a crash: its sockets stay behind
  // The new synchronizer uploads, but tells only its polls.
  standin_->WriteControl({{"block_upload", {{"notify", false}}}});

  const fs::path next_file = WriteFile(files_ / "next.bin", 70000, 5);
  const std::string next_sha256 = Sha256(next_file);
  // The same client is used again, so it has to notice the dead synchronizer and launch another
  // while it still watches the lost job.
  client->QueueBlockUpload(Request(next_file), &Outcome::OnCompletion, nullptr, &next);
  // The order of the two waits doesn't matter, as a completion that came earlier is kept.
  const auto [next_code, next_asset] = next.Wait();
  const auto [lost_code, lost_detail] = lost.Wait();
  EXPECT_EQ(next_code, kWorkflowPolledWithAsset);
  ExpectStored(next_asset, next_sha256, 70000, "next.bin");
  // The new synchronizer knows a resource 2 as well, yet the lost job has to run out of polls and
  // must not end with the other job's asset.
  EXPECT_EQ(lost_code, kWorkflowPollsUnanswered);
  EXPECT_EQ(lost_detail, "");
  EndClients();
  EXPECT_EQ(lost.Count(), 1u);
  EXPECT_EQ(next.Count(), 1u);

  // Both jobs were resource 2, each in its own synchronizer.
  const auto starts = standin_->Events("start");
  // At least two, as this test doesn't limit how often a synchronizer is started.
  ASSERT_GE(starts.size(), 2u);
  std::vector<std::string> job_ids;
  for (const auto& reply : standin_->Events("reply")) {
    if (reply["command"] == "AddResource") job_ids.push_back(reply["text"]);
  }
  // Exactly two replies with the same id: this proves that the ids really did clash, without which
  // the checks above would show nothing.
  EXPECT_EQ(job_ids, (std::vector<std::string>{"AddResource?status=OK&id=2", "AddResource?status=OK&id=2"}));
  EXPECT_NE(starts.back()["pid"], first);
}

}  // namespace
