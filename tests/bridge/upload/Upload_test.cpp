// The REST upload through the bridge against the services stand-in: the
// retry rules, the methods, memory and temporary-file bodies, cancel, and
// exactly one completion per file.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bridge/UploadMultipart.h"
#include "platform/text/utf.h"
#include "platform/winhttp/winhttp.h"
#include "runtime/util/FileUtils.h"
#include "tests/bridge/common/SendTestEnvironment.h"
#include "tests/identity/common/DataManagerTestPeer.h"
#include "tests/identity/common/IdentityEnvironment.h"
#include "tests/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::services::AssetInfo;
using nimbrel::services::Fault;
using nimbrel::test::Bridge;
using nimbrel::test::Dm;
using nimbrel::test::HostCalls;
using nimbrel::test::Requests;
using nimbrel::test::Server;
using nimbrel::test::Service;

// Sends real files through UploadFiles to the local server and checks each upload from three
// sides: the completion the host receives, the requests in the server's log, and the asset the
// server stored. The fixture connects, finds the upload folder and makes a directory for the
// files. UploadAndWait starts an upload and serves messages until the completions are in;
// ExpectStored then compares the stored bytes with the file. Tests that care about what happens
// before messages are served call the bridge directly. Faults, the log and the folder id are
// shared state, so rows reset them or count differences.
constexpr char kAssets[] = "/upload/v1/assets";
// The folder whose id the 502 row uses as the upload's parent; RetryTable creates it under the
// root when the search does not find it.
constexpr char kFallback[] = "Files from Tarvo for Microsoft Outlook";
// A boundary known in advance makes the length of each multipart part computable before the
// upload, which the memory limit test needs.
constexpr char kFixedBoundary[] = "---------BZDFileStore1234567890BZDFileStore---------";

std::string FixedBoundary() { return kFixedBoundary; }
std::u16string Wide(const std::string& s) { return nimbrel::text::Utf8ToUtf16(s); }
std::string Narrow(const std::u16string& s) { return nimbrel::text::Utf16ToUtf8(s); }

// A fault for one method and path. With times left at 1 only the first attempt gets this answer
// and a retry reaches the server's own handling; 2 makes the retry fail as well.
Fault Answer(const std::string& method, const std::string& path, int status, const std::string& body = "",
             int times = 1) {
  Fault f;
  f.method = method;
  f.path = path;
  f.status = status;
  f.body = body;
  f.times = times;
  return f;
}

// Puts the code between two raw string pieces without escaping it: "NotFound" gives
// {"error":{"code":"NotFound","message":"m"}}.
std::string ErrorBody(const char* code) { return std::string(R"({"error":{"code":")") + code + R"(","message":"m"}})"; }

// The folder every process-private temporary body goes to.
fs::path PrivateTempFolder() { return fs::path(MakeUniqueTempFilePath()).parent_path(); }
// A folder that does not exist counts as empty: the iterator is then the end iterator and ec is
// set, and nothing throws.
size_t FilesIn(const fs::path& folder) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::test::ResetSendState();
    // Has to come before the folder lookup, which asks the service. A failed ASSERT in SetUp keeps
    // the test's body from running with an empty folder id.
    nimbrel::test::ConnectOrFail();
    Dm()->GetUploadFolderId(&folder_);  // made once, found by later tests
    ASSERT_FALSE(folder_.empty());
    dir_ = nimbrel::test::MakeTempDir("upload");
  }
  void TearDown() override { nimbrel::test::ResetSendState(); }

  // Uploads and serves messages until every file has ended, then a little
  // longer, so that a second completion would show.
  uint32_t UploadAndWait(UploadFilesRequest& request, HostCalls* calls) {
    // The return value answers only for starting the upload; how a file ended arrives later
    // through OnUpload, while messages are served.
    const uint32_t returned = Bridge().UploadFiles(request, HostCalls::OnUpload, HostCalls::OnProgress, calls);
    EXPECT_TRUE(nimbrel::test::PumpUntil([&] { return calls->uploads.size() >= request.file_paths.size(); }));
    nimbrel::test::PumpFor(std::chrono::milliseconds(150));
    EXPECT_EQ(calls->uploads.size(), request.file_paths.size()) << "one completion per file";
    return returned;
  }

  // Asynchronous, with flag, overwrite and the replacement map left at their defaults, which makes
  // a new asset.
  UploadFilesRequest One(const fs::path& path) {
    UploadFilesRequest r;
    r.async = 1;
    r.file_paths = {Wide(path.string())};
    return r;
  }

  // The stored asset the completion named holds the file's bytes.
  void ExpectStored(const HostCalls::Upload& end, const fs::path& file) {
    const std::optional<AssetInfo> asset = Server().state().Asset(Narrow(end.asset_id));
    // Leaves only this helper, not the calling test, but is needed before the optional is read.
    ASSERT_TRUE(asset) << Narrow(end.asset_id);
    EXPECT_TRUE(asset->filled);
    EXPECT_EQ(asset->size, fs::file_size(file));
    EXPECT_EQ(asset->sha256, nimbrel::test::Sha256OfFile(file));
  }

  // Id of the upload folder on the server, the parent expected of stored assets; dir_ is the local
  // directory of the files sent.
  std::string folder_;
  fs::path dir_;
};

// An upload is sent at most twice. DuplicateName is retried without a folder lookup; 404 and 502
// look the folder up again first; a 400 with another code is not retried, nor is a 502 when the
// parent is already the fallback folder. A 201 without a usable id is not sent again either, since
// the server has already accepted the file.
TEST_F(UploadTest, RetryTable) {
  std::string root;
  Dm()->GetRootFolderId(&root);
  std::string fallback;
  // 0 means the search found no such folder; otherwise it has filled in the id.
  if (Dm()->SearchFolder(kFallback, root, &fallback, 1, 0) == 0) {
    ASSERT_EQ(Dm()->CreateFolder(kFallback, root, &fallback), 1);
  }
  const std::thread::id main_thread = std::this_thread::get_id();
  // Counted on the transfer's thread and read on this one, hence atomic.
  std::atomic<int> cancelled_sends{0};

  const struct {
    const char* what;
    std::vector<Fault> faults;
    // Makes the sends fail locally, before they reach the server; that is why the row expects 0
    // requests although two attempts are made.
    bool winhttp_cancel_twice;
    bool into_fallback;
    size_t requests;      // uploads that reached the server
    size_t folder_lookups;  // find_upload_folder requests during the upload
    // The code in the completion: 0 when the file was stored, 1 for a 201 whose id cannot be used,
    // 7 when the last attempt failed.
    uint32_t code;
  } kCases[] = {
      {"400 DuplicateName, then 201", {Answer("POST", kAssets, 400, ErrorBody("DuplicateName"))}, false, false, 2, 0, 0},
      {"400 with another code", {Answer("POST", kAssets, 400, ErrorBody("InvalidName"))}, false, false, 1, 0, 7},
      {"404, then 201 in the folder found again", {Answer("POST", kAssets, 404, ErrorBody("NotFound"))}, false, false,
       2, 1, 0},
      {"404 twice", {Answer("POST", kAssets, 404, ErrorBody("NotFound"), 2)}, false, false, 2, 1, 7},
      {"1007 twice", {}, true, false, 0, 0, 7},
      {"502, then 201", {Answer("POST", kAssets, 502)}, false, false, 2, 1, 0},
      {"502 in the fallback folder", {Answer("POST", kAssets, 502)}, false, true, 1, 0, 7},
      // A new asset the answer does not name is no success.
      {"201 without an asset id", {Answer("POST", kAssets, 201, R"({"name":"doc.pdf"})")}, false, false, 1, 0, 1},
      {"201, not JSON", {Answer("POST", kAssets, 201, "<html>")}, false, false, 1, 0, 1},
      {"201 with an id holding ESC", {Answer("POST", kAssets, 201, R"({"id":"A\u001b[2J"})")}, false, false, 1, 0, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fault the previous row did not use up would answer this row's first request and shift its
    // counts.
    Server().faults().Clear();
    for (const Fault& f : c.faults) Server().faults().Add(f);
    cancelled_sends = 0;
    if (c.winhttp_cancel_twice) {
      // The transfer's own thread sees the handle closed under it.
      win::testing::SetWinHttpFaultHook([&](std::string_view call) -> uint32_t {
        // Only the send call off the main thread fails. Returning 0 lets a call go ahead, so
        // requests made on the test's own thread still work.
        if (call != "WinHttpSendRequest" || std::this_thread::get_id() == main_thread) return 0;
        ++cancelled_sends;
        return win::ERROR_WINHTTP_OPERATION_CANCELLED;
      });
    }
    const std::string parent = c.into_fallback ? fallback : folder_;
    // Sets the parent for each row, because a lookup in the row before may have changed the stored
    // folder id.
    COrviaDataManagerTestPeer::Edit([&](COrviaDataManager::Fields& f) { f.upload_folder_id = parent; });
    const fs::path file = nimbrel::test::WriteTestFile(dir_, "doc.pdf", 4096);
    // The log is not cleared between rows, so the counts are taken as differences from here.
    const size_t uploads_before = Requests("POST", kAssets);
    const size_t lookups_before = Requests("POST", "/send/v1/find_upload_folder");

    HostCalls calls;
    UploadFilesRequest request = One(file);
    // Success also for the rows that end in an error: the upload was started, and its failure
    // shows only in the completion.
    EXPECT_EQ(UploadAndWait(request, &calls), kSendOk);
    // The hook holds references to locals of this test, so it is removed before the ASSERT below
    // can leave the function.
    win::testing::SetWinHttpFaultHook({});
    EXPECT_EQ(Requests("POST", kAssets) - uploads_before, c.requests);
    EXPECT_EQ(Requests("POST", "/send/v1/find_upload_folder") - lookups_before, c.folder_lookups);
    if (c.winhttp_cancel_twice) {
      // Exactly two: the first attempt and one retry. An endless retry would show here, as the
      // hook goes on failing each send.
      EXPECT_EQ(cancelled_sends.load(), 2);
    }
    ASSERT_EQ(calls.uploads.size(), 1u);
    const HostCalls::Upload& end = calls.uploads[0];
    EXPECT_EQ(end.code, c.code);
    EXPECT_EQ(end.path, Wide(file.string()));
    EXPECT_EQ(end.name, u"doc.pdf");
    if (c.code == kSendOk) {
      ExpectStored(end, file);
    } else {
      EXPECT_TRUE(end.asset_id.empty());
    }
    EXPECT_EQ(FilesIn(PrivateTempFolder()), 0u);
  }
}

// Uploads one file several ways and checks which request it becomes. The order of the steps
// matters: the first upload takes the name same.pdf, the link reserves "same (1).pdf", and the
// last row therefore gets "same (2).pdf".
TEST_F(UploadTest, MethodTable) {
  const fs::path file = nimbrel::test::WriteTestFile(dir_, "same.pdf", 1000, 7);
  HostCalls first;
  UploadFilesRequest plain = One(file);
  const size_t searches_before = Requests("POST", "/api/v1/search");
  EXPECT_EQ(UploadAndWait(plain, &first), kSendOk);
  ASSERT_EQ(first.uploads[0].code, kSendOk);
  EXPECT_EQ(Requests("POST", "/api/v1/search"), searches_before) << "both flags clear: no lookup";
  // The asset the row that replaces by name must find and overwrite.
  const std::string existing = Narrow(first.uploads[0].asset_id);
  {
    const AssetInfo asset = *Server().state().Asset(existing);
    EXPECT_EQ(asset.name, "same.pdf");
    EXPECT_EQ(asset.parent_id, folder_);
    EXPECT_EQ(asset.content_type, "application/pdf");
  }

  // An asset reserved by a public link, filled by id with the metadata part.
  std::u16string path = Wide(file.string()), reserved, link;
  // Gives the asset an id before it has content; the first row then fills it by that id.
  ASSERT_EQ(Bridge().CreatePublicLink(&reserved, &path, &link, 0, nullptr, nullptr, 0, 0, ""), kSendOk);

  const struct {
    const char* what;
    // overwrite asks for a search by name. With flag clear the asset found is replaced; with flag
    // set the search still runs, but the file becomes a new asset.
    uint8_t flag, overwrite;
    std::string replace;  // asset id of the map, or ""
    std::string method;
    std::string target;  // "" for the asset's own id
    bool searched;
    std::string reported;  // the asset id the completion reports ("" for a new one)
    std::string stored_name;
  } kCases[] = {
      {"PUT by id, with metadata", 0, 0, Narrow(reserved), "PUT", "", false, Narrow(reserved), "same (1).pdf"},
      {"PUT by name, without metadata", 0, 1, "", "PUT", "", true, existing, "same.pdf"},
      {"a name found but the flag set: a new asset", 1, 1, "", "POST", kAssets, true, "", "same (2).pdf"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The search and upload counts below must belong to this row alone.
    Server().log().Clear();
    UploadFilesRequest request = One(file);
    request.flag = c.flag;
    request.overwrite = c.overwrite;
    // The map is keyed by the file's path exactly as it stands in file_paths.
    if (!c.replace.empty()) request.replace_asset_ids[path] = Wide(c.replace);
    HostCalls calls;
    EXPECT_EQ(UploadAndWait(request, &calls), kSendOk);
    ASSERT_EQ(calls.uploads.size(), 1u);
    ASSERT_EQ(calls.uploads[0].code, kSendOk);
    const std::string reported = Narrow(calls.uploads[0].asset_id);
    if (!c.reported.empty()) {
      EXPECT_EQ(reported, c.reported);
    }
    EXPECT_EQ(Requests("POST", "/api/v1/search") > 0, c.searched);
    const auto uploads = Server().log().Matching(c.method, c.target.empty() ? std::string(kAssets) + "/" + reported
                                                                            : c.target);
    ASSERT_EQ(uploads.size(), 1u);
    const AssetInfo asset = *Server().state().Asset(reported);
    EXPECT_EQ(asset.name, c.stored_name);
    EXPECT_EQ(asset.parent_id, folder_);
    ExpectStored(calls.uploads[0], file);

    // The body as sent: without the metadata part exactly when replacing by name.
    const std::string content_type = uploads[0].Header("Content-Type");
    // The 10 skips boundary=" with its opening quote; the value then runs to the closing quote.
    const size_t from = content_type.find("boundary=\"") + 10;
    const std::string boundary = content_type.substr(from, content_type.find('"', from) - from);
    std::string header, closing;
    // Rebuilds the part with the boundary taken from the request, so that its length matches what
    // was sent. The size text "1000" is the length of the file.
    ASSERT_TRUE(BuildFilePart(boundary, "same.pdf", file.string(), "1000", &header, &closing));
    const uint64_t without_metadata = header.size() + 1000 + closing.size();
    const uint64_t metadata = BuildMetadataPart(boundary, "same.pdf", folder_).size();
    // The metadata part is left out only for overwrite 1 with flag 0. The row with both set makes
    // a new asset and so needs name and folder in the body.
    EXPECT_EQ(uploads[0].body_size, without_metadata + (c.overwrite && !c.flag ? 0 : metadata));
    EXPECT_EQ(uploads[0].Header("User-Agent"), "Brevant Folinar (26.2.22031) / BZDFileStore Uploader");
    EXPECT_EQ(uploads[0].Header("x-api-client-id"), kDefaultApiClientId);
  }
}

// An id becomes a single path segment. Unescaped, the "/" would start another segment, and "?" and
// "#" would end the path, so the request would name a different asset.
TEST_F(UploadTest, IdsGoIntoThePathAsOneEscapedSegment) {
  const fs::path file = nimbrel::test::WriteTestFile(dir_, "id.pdf", 100);
  UploadFilesRequest request = One(file);
  request.replace_asset_ids[request.file_paths[0]] = u"a/b?c#d";
  HostCalls calls;
  // The outcome is not checked, as this id names no stored asset; what counts is the path that
  // went out.
  UploadAndWait(request, &calls);
  const auto entries = Server().log().Entries();
  bool escaped = false;
  for (const auto& e : entries) escaped = escaped || (e.method == "PUT" && e.target == "/upload/v1/assets/a%2Fb%3Fc%23d");
  EXPECT_TRUE(escaped);

  // The characters a segment may hold go as they are.
  Server().log().Clear();
  request.replace_asset_ids[request.file_paths[0]] = u"urn:aaid:sc:US:1-2@x~y;v=1";
  HostCalls urn;
  UploadAndWait(request, &urn);
  const auto put = Server().log().Matching("PUT", "/upload/v1/assets/urn:aaid:sc:US:1-2@x~y;v=1");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].target, "/upload/v1/assets/urn:aaid:sc:US:1-2@x~y;v=1");

  // Escaping does not help with these two, since dots need none and a path ending in "/.." may be
  // resolved to its parent. The upload is therefore refused before a request is made.
  for (const char16_t* id : {u".", u".."}) {
    Server().log().Clear();
    request.replace_asset_ids[request.file_paths[0]] = id;
    HostCalls refused;
    EXPECT_EQ(Bridge().UploadFiles(request, HostCalls::OnUpload, nullptr, &refused), kSendRequestNotBuilt);
    ASSERT_EQ(refused.uploads.size(), 1u);  // at once, within the call
    EXPECT_EQ(refused.uploads[0].code, kSendRequestNotBuilt);
    EXPECT_EQ(Requests("PUT", ""), 0u);
    EXPECT_EQ(Server().log().Matching("PUT", std::string(kAssets) + "/..").size(), 0u);
  }
}

// A body of exactly the memory limit goes from memory; one byte more through
// a temporary file, which is gone after the completion.
TEST_F(UploadTest, MemoryLimitAndTemporaryFile) {
  Service().SetUploadBoundaryMaker(&FixedBoundary);
  for (const uint64_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    const std::string name = "big.bin";
    const std::string metadata = BuildMetadataPart(kFixedBoundary, name, folder_);
    std::string header, closing;
    // The file's size is written into this part as text, but is not known yet. Eight digits stand
    // in for it, as sizes just below the limit of 26214400 also have eight, so the part's length
    // comes out right.
    ASSERT_TRUE(BuildFilePart(kFixedBoundary, name, name, "12345678", &header, &closing));
    // Solves for the file size that makes metadata, header, file and closing together come to
    // exactly the limit, or to one byte more.
    const uint64_t size = COrviaSendService::kMemoryBodyLimit + extra - metadata.size() - header.size() - closing.size();
    const fs::path file = nimbrel::test::WriteTestFile(dir_, name, size, 11);
    HostCalls calls;
    // Starts at -1, so a progress callback that never ran matches neither expected count.
    std::atomic<int> temp_files{-1};
    // Has to count during the transfer: after the completion the folder is empty in both cases.
    calls.on_first_progress = [&] { temp_files = static_cast<int>(FilesIn(PrivateTempFolder())); };
    Server().log().Clear();
    UploadFilesRequest request = One(file);
    EXPECT_EQ(UploadAndWait(request, &calls), kSendOk);
    ASSERT_EQ(calls.uploads[0].code, kSendOk);
    EXPECT_EQ(temp_files.load(), extra == 0 ? 0 : 1);
    const auto sent = Server().log().Matching("POST", kAssets);
    ASSERT_EQ(sent.size(), 1u);
    // Confirms the arithmetic above; were the parts a different length, the two sizes would no
    // longer meet the limit.
    EXPECT_EQ(sent[0].body_size, COrviaSendService::kMemoryBodyLimit + extra);
    ExpectStored(calls.uploads[0], file);
    EXPECT_EQ(calls.last_percent.load(), 100u);
    EXPECT_EQ(FilesIn(PrivateTempFolder()), 0u);
  }
}

TEST_F(UploadTest, CancelFromTheProgressCallback) {
  // The file alone is above the memory limit, so the cancel also has to clean up a temporary body.
  const fs::path file = nimbrel::test::WriteTestFile(dir_, "cancel.bin", COrviaSendService::kMemoryBodyLimit + 10, 3);
  const size_t assets_before = Server().state().Assets(nimbrel::test::kUserId).size();
  HostCalls calls;
  // A progress callback that answers 0 asks for the cancel.
  calls.progress_answer = 0;
  UploadFilesRequest request = One(file);
  EXPECT_EQ(UploadAndWait(request, &calls), kSendOk);
  ASSERT_EQ(calls.uploads.size(), 1u);
  EXPECT_EQ(calls.uploads[0].code, kSendCancelled);
  EXPECT_GE(calls.progress_calls.load(), 1);
  // A cancelled upload leaves no asset behind, not even an unfilled one.
  EXPECT_EQ(Server().state().Assets(nimbrel::test::kUserId).size(), assets_before);
  EXPECT_EQ(FilesIn(PrivateTempFolder()), 0u);
}

// Each file ends with one callback, also one that never went out; the call
// answers for the last file. Names that hold quotes and line ends arrive whole.
TEST_F(UploadTest, EveryFileEndsOnceAndNamesArriveWhole) {
  const fs::path odd = nimbrel::test::WriteTestFile(dir_, "we \"quote\"\nline.pdf", 300, 5);
  UploadFilesRequest request;
  request.async = 1;
  request.file_paths = {Wide((dir_ / "missing.pdf").string()), Wide(odd.string())};
  HostCalls calls;
  EXPECT_EQ(UploadAndWait(request, &calls), kSendOk);
  ASSERT_EQ(calls.uploads.size(), 2u);
  EXPECT_EQ(calls.uploads[0].code, kSendRequestNotBuilt);
  EXPECT_EQ(calls.uploads[0].name, u"missing.pdf");
  EXPECT_EQ(calls.uploads[1].code, kSendOk);
  ExpectStored(calls.uploads[1], odd);
  EXPECT_EQ(Server().state().Asset(Narrow(calls.uploads[1].asset_id))->name, "we \"quote\"\nline.pdf");
  // The missing file made no request, so the one counted is that of the second file.
  EXPECT_EQ(Requests("POST", kAssets), 1u);

  // The other way round the call answers the failure.
  std::swap(request.file_paths[0], request.file_paths[1]);
  HostCalls again;
  EXPECT_EQ(UploadAndWait(request, &again), kSendRequestNotBuilt);
}

// A FIFO (nobody writing), a socket and a device end at once, within the
// call, with 2; the files after them still go.
TEST_F(UploadTest, PathsThatAreNoRegularFileEndAtOnce) {
  const fs::path fifo = dir_ / "fifo.pdf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socket_path = dir_ / "socket.pdf";
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  // The bind creates the socket's entry in the directory; nothing has to listen on it.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const fs::path file = nimbrel::test::WriteTestFile(dir_, "real.pdf", 100);
  UploadFilesRequest request;
  request.async = 1;
  request.file_paths = {Wide(fifo.string()), Wide(socket_path.string()), u"/dev/zero", Wide(file.string())};
  HostCalls calls;
  // Called directly, since UploadAndWait would serve messages and hide whether the three
  // completions came within the call.
  EXPECT_EQ(Bridge().UploadFiles(request, HostCalls::OnUpload, nullptr, &calls), kSendOk);
  ASSERT_EQ(calls.uploads.size(), 3u);  // before any message is served
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls.uploads[i].path, request.file_paths[i]);
    EXPECT_EQ(calls.uploads[i].code, kSendRequestNotBuilt);
  }
  ASSERT_TRUE(nimbrel::test::PumpUntil([&] { return calls.uploads.size() == 4; }));
  EXPECT_EQ(calls.uploads[3].code, kSendOk);
  EXPECT_EQ(Requests("POST", kAssets), 1u);
  close(sock);
}

TEST_F(UploadTest, PreChecksAnswerWithoutCallbacks) {
  const fs::path file = nimbrel::test::WriteTestFile(dir_, "pre.pdf", 10);
  UploadFilesRequest request = One(file);
  HostCalls calls;
  // Drops the connection SetUp made, so the call must fetch the base addresses again and meets the
  // 500 set up next.
  nimbrel::test::ResetSendState();
  Server().faults().Add(Answer("GET", "/api/base_uris", 500));
  // The failure comes before any file is started, so the return value is the only answer and no
  // file gets a completion.
  EXPECT_EQ(Bridge().UploadFiles(request, HostCalls::OnUpload, nullptr, &calls), kSendFailed);
  // Gives a callback that was posted by mistake the time to arrive before the check for none.
  nimbrel::test::PumpFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(calls.uploads.empty());
  EXPECT_EQ(Requests("POST", kAssets), 0u);
}

}  // namespace
