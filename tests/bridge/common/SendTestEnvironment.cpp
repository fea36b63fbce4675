/*
 * Holds the one bridge that the send tests share and gives them helpers to reset its surroundings,
 * pump messages, make files, script server answers and record callbacks. Bridge() prepares the
 * identity environment, the network state and the request manager before it makes the bridge, and
 * ResetSendState goes through it first, so a test can begin with either. Completions arrive on the
 * thread that made the bridge, so a test waits for them by pumping there. The callbacks take a
 * HostCalls as their context, which has to outlive the operation.
 */
#include "tests/bridge/common/SendTestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>

#include "network/CHttpRequestManager.h"
#include "platform/netlist/iphlpapi.h"
#include "platform/text/utf.h"
#include "platform/user/user.h"
#include "platform/winhttp/winhttp.h"
#include "standins/services/Sha256.h"
#include "tests/identity/common/IdentityEnvironment.h"

namespace nimbrel::test {
namespace {

// The loopback adapter is up in each state; only the Ethernet adapter's status varies. `best` is
// an interface index: 2 picks eth0, and 0 matches neither adapter.
win::testing::NetworkState NetworkOf(uint32_t connectivity, uint32_t best, uint32_t oper) {
  win::testing::NetworkState s;
  s.connectivity = connectivity;
  s.best_interface = best;
  s.best_interface_v6 = best;
  win::testing::NetworkAdapter lo, eth;
  lo.if_index = 1;
  lo.name = "lo";
  lo.if_type = win::IF_TYPE_SOFTWARE_LOOPBACK;
  lo.oper_status = win::IfOperStatusUp;
  eth.if_index = 2;
  eth.name = "eth0";
  eth.if_type = win::IF_TYPE_ETHERNET_CSMACD;
  eth.oper_status = oper;
  s.adapters = {lo, eth};
  return s;
}

// Deletes the bridge once the tests are done, on the main thread, as a host
// deletes it before it unloads the library.
class BridgeTeardown : public ::testing::Environment {
 public:
  // Keeps the address of the holder, not of the bridge, so that TearDown does nothing harmful
  // after DeleteBridge: resetting an empty holder has no effect.
  explicit BridgeTeardown(std::unique_ptr<COrviaServerBridge>* bridge) : bridge_(bridge) {}
  void TearDown() override { bridge_->reset(); }

 private:
  std::unique_ptr<COrviaServerBridge>* bridge_;
};

std::unique_ptr<COrviaServerBridge>& Holder() {
  static std::unique_ptr<COrviaServerBridge> bridge;
  return bridge;
}

// An empty holder can mean "not made yet" or "deleted"; this flag tells the two apart.
bool& Deleted() {
  static bool deleted = false;
  return deleted;
}

}  // namespace

// The failure for a deleted bridge doesn't end the call: a reference must be returned, so a new
// bridge is made and the test is marked as failed.
COrviaServerBridge& Bridge() {
  std::unique_ptr<COrviaServerBridge>& bridge = Holder();
  if (Deleted()) ADD_FAILURE() << "the bridge was deleted";
  if (!bridge) {
    IdentityEnvironment::Get();
    InstallKelm();
    ForceOnline();
    // The first request's thread receives the completions: this one.
    CHttpRequestManager::GetInstance();
    bridge = std::make_unique<COrviaServerBridge>(std::make_unique<COrviaSendService>());
    ::testing::AddGlobalTestEnvironment(new BridgeTeardown(&bridge));
  }
  return *bridge;
}

COrviaSendService& Service() { return *Bridge().service(); }
services::ServicesServer& Server() { return IdentityEnvironment::Get().server(); }
COrviaDataManager* Dm() { return COrviaDataManager::GetInstance(); }

// The bridge comes first because making it installs what the later steps configure. The folder
// name is set after the data manager's reset, which would otherwise wipe it. The empty hook at the
// end removes one that an earlier test left.
void ResetSendState() {
  Bridge();
  ResetDataManager();
  PointKelmAtServer();
  Dm()->SetUploadFolderName(kSendFolder);
  Server().state().SetReview(services::ReviewScript());
  ForceOnline();
  Service().SetParcelPollDelay(std::chrono::milliseconds(0));
  Service().SetUploadBoundaryMaker(nullptr);
  win::testing::SetWinHttpFaultHook({});
}

void ForceOnline() { win::testing::ForceNetworkState(NetworkOf(0x40, 2, win::IfOperStatusUp)); }
void ForceOffline() { win::testing::ForceNetworkState(NetworkOf(0, 0, win::IfOperStatusDown)); }

// `done` is asked once more after the loop, so a completion served by the last pump still counts
// when the time is up. It is therefore called repeatedly and should have no side effects.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < end) win::PumpMessages(10);
  return done();
}

// Pumps for the full span with no condition, which gives an unexpected second completion time to
// show up before a test counts them.
void PumpFor(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) win::PumpMessages(10);
}

// The same size and seed give the same bytes, since the generator's sequence is fixed by the C++
// standard. Data goes out in chunks of 65536: 200000 bytes make three full chunks and one of 3392.
// The stream closes on return, so the caller can read the whole file.
std::filesystem::path WriteTestFile(const std::filesystem::path& dir, const std::string& name, uint64_t size,
                                    uint32_t seed) {
  const std::filesystem::path path = dir / name;
  std::ofstream out(path, std::ios::binary);
  std::mt19937 random(seed);
  std::vector<char> chunk(1 << 16);
  for (uint64_t left = size; left > 0;) {
    const size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
    for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>(random());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path;
}

std::string Sha256OfFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  services::Sha256 digest;
  std::vector<char> chunk(1 << 16);
  // The last, short read sets the stream's fail state, so gcount() is what keeps its bytes: for
  // 200000 bytes, the final 3392. The read after that yields 0 and ends the loop.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    digest.Update(chunk.data(), static_cast<size_t>(in.gcount()));
  }
  return digest.FinishHex();
}

size_t Requests(const std::string& method, const std::string& path) {
  return Server().log().Matching(method, path).size();
}

// The strings arrive by value and can be moved. The vectors have no lock because completions are
// served on the pumping thread.
void HostCalls::OnUpload(uint32_t code, std::u16string path, std::u16string name, void* context,
                         std::u16string asset_id) {
  static_cast<HostCalls*>(context)->uploads.push_back({code, std::move(path), std::move(name), std::move(asset_id)});
}

uint8_t HostCalls::OnProgress(uint32_t percent, std::u16string, std::u16string, void* context) {
  auto* calls = static_cast<HostCalls*>(context);
  // fetch_add returns the count before the increment, so exactly one worker sees 0 and runs the
  // hook, even when several report at once. The answer is loaded last, so a hook that changes
  // progress_answer already affects this call.
  if (calls->progress_calls.fetch_add(1) == 0 && calls->on_first_progress) calls->on_first_progress();
  calls->last_percent.store(percent);
  return calls->progress_answer.load();
}

// These strings are references to the caller's own, so they are copied and left as they were.
void HostCalls::OnLink(uint32_t code, std::u16string& asset_id, std::u16string& link, std::u16string& token,
                       void* context) {
  static_cast<HostCalls*>(context)->links.push_back({code, asset_id, link, token});
}

void HostCalls::OnInvitation(uint32_t code, std::u16string& asset_id, std::u16string& link, std::u16string& token,
                             void* context) {
  static_cast<HostCalls*>(context)->invitations.push_back({code, asset_id, link, token});
}

// A null document type is recorded as "<null>" to keep it distinct from an empty one.
void HostCalls::OnParcel(uint32_t code, std::u16string& asset_id, std::u16string& preview_url, uint8_t under_review,
                         void* context, std::string* document_type) {
  static_cast<HostCalls*>(context)->parcels.push_back(
      {code, asset_id, preview_url, under_review, document_type != nullptr ? *document_type : "<null>"});
}

// ASSERT_EQ returns from this function only; the calling test continues after the failure.
void ConnectOrFail() { ASSERT_EQ(Bridge().Connect(), kSendOk); }

services::Fault Answer(const std::string& method, const std::string& path, int status, const std::string& body,
                       int times) {
  services::Fault f;
  f.method = method;
  f.path = path;
  f.status = status;
  f.body = body;
  f.times = times;
  return f;
}

// `code` is inserted without JSON escaping, so it must not contain quotes or backslashes.
std::string ErrorBody(const std::string& code) { return R"({"error":{"code":")" + code + R"(","message":"m"}})"; }

// rfind with position 0 can match only at the start, which makes it a prefix test. An empty method
// counts requests of any method.
size_t RequestsWithPrefix(const std::string& method, const std::string& prefix) {
  size_t n = 0;
  for (const auto& e : Server().log().Entries()) {
    if ((method.empty() || e.method == method) && e.path.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// A time-out and a code other than kSendOk both give the empty string. The order of the condition
// matters: uploads[0] is read only once an entry exists.
std::string UploadForTest(const std::filesystem::path& file) {
  UploadFilesRequest request;
  request.async = 1;
  request.file_paths = {nimbrel::text::Utf8ToUtf16(file.string())};
  HostCalls calls;
  Bridge().UploadFiles(request, HostCalls::OnUpload, nullptr, &calls);
  if (!PumpUntil([&] { return !calls.uploads.empty(); }) || calls.uploads[0].code != kSendOk) return std::string();
  return nimbrel::text::Utf16ToUtf8(calls.uploads[0].asset_id);
}

void DeleteBridge() {
  Holder().reset();
  Deleted() = true;
}

}  // namespace nimbrel::test
