// What the send service's tests run against: the services stand-in of the
// identity tests (real TLS on loopback), the identity-library stand-in
// installed so that the bridge signs in by single sign-on, a forced online
// network, and the one bridge of the test program (one per process: its
// deletion shuts the request manager down), made on the main thread, which
// therefore receives every completion and must pump.
#ifndef NIMBREL_TESTS_BRIDGE_COMMON_SENDTESTENVIRONMENT_H_
#define NIMBREL_TESTS_BRIDGE_COMMON_SENDTESTENVIRONMENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/COrviaServerBridge.h"
#include "identity/COrviaDataManager.h"
#include "standins/services/ServicesServer.h"

namespace nimbrel::test {

constexpr char kSendFolder[] = "Sent Files";  // the stand-in's upload folder

// The program's bridge, made on the first call; deleted when the tests end.
COrviaServerBridge& Bridge();
COrviaSendService& Service();
services::ServicesServer& Server();
COrviaDataManager* Dm();

// Every test starts here: the data manager as in a fresh process (not
// signed in, nothing discovered), "Sent Files" as the upload folder name,
// the server's log and faults cleared, the default review script, online,
// no parcel poll delay, the real boundary, no WinHTTP fault hook.
void ResetSendState();

// Forced network states.
void ForceOnline();
void ForceOffline();

// Serves the calling thread's messages until `done` or the time-out.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
void PumpFor(std::chrono::milliseconds span);

// A file of `size` pseudo-random bytes from `seed`.
std::filesystem::path WriteTestFile(const std::filesystem::path& dir, const std::string& name, uint64_t size,
                                    uint32_t seed = 1);
std::string Sha256OfFile(const std::filesystem::path& path);
// The requests to `path` (any method when empty), from the server's log.
size_t Requests(const std::string& method, const std::string& path);

// What the host's callbacks received. Completions arrive on the main
// thread; progress on workers.
struct HostCalls {
  struct Upload {
    uint32_t code;
    std::u16string path, name, asset_id;
  };
  struct Link {
    uint32_t code;
    std::u16string asset_id, link, token;
  };
  struct Parcel {
    uint32_t code;
    std::u16string asset_id, preview_url;
    uint8_t under_review;
    std::string document_type;
  };
  std::vector<Upload> uploads;
  std::vector<Link> links;
  std::vector<Link> invitations;
  std::vector<Parcel> parcels;
  std::atomic<int> progress_calls{0};
  std::atomic<uint32_t> last_percent{0};
  std::atomic<uint8_t> progress_answer{1};
  // Run once, on the worker, at the first progress call.
  std::function<void()> on_first_progress;

  static void OnUpload(uint32_t code, std::u16string path, std::u16string name, void* context,
                       std::u16string asset_id);
  static uint8_t OnProgress(uint32_t percent, std::u16string path, std::u16string name, void* context);
  static void OnLink(uint32_t code, std::u16string& asset_id, std::u16string& link, std::u16string& token,
                     void* context);
  static void OnInvitation(uint32_t code, std::u16string& asset_id, std::u16string& link, std::u16string& token,
                           void* context);
  static void OnParcel(uint32_t code, std::u16string& asset_id, std::u16string& preview_url, uint8_t under_review,
                       void* context, std::string* document_type);
};

// Signs in through Connect; fails the test when it does not answer 0.
void ConnectOrFail();

// A scripted answer of the stand-in for `times` requests (0: until cleared).
services::Fault Answer(const std::string& method, const std::string& path, int status, const std::string& body = "",
                       int times = 1);
// {"error": {"code": code, ...}}
std::string ErrorBody(const std::string& code);
// Requests whose path starts with `prefix`.
size_t RequestsWithPrefix(const std::string& method, const std::string& prefix);

// Uploads the file through the bridge, pumping until it ends; the new
// asset's id, or empty when the upload failed.
std::string UploadForTest(const std::filesystem::path& file);

// Deletes the program's bridge now (a test of the deletion itself); later
// calls of Bridge() fail the test.
void DeleteBridge();

}  // namespace nimbrel::test

#endif  // NIMBREL_TESTS_BRIDGE_COMMON_SENDTESTENVIRONMENT_H_
