// bench_upload [MiB...] [--no-block]: the whole bridge path of an upload
// (UploadFiles, asynchronous, the completion pumped on this thread) beside
// libcurl in this process sending the same multipart bytes, both to a fresh
// asset each time, against the services stand-in running as its own process,
// with TLS 1.2 and ECDHE-ECDSA-AES256-GCM-SHA384 forced on both sides. For
// each size (1 and 20 MiB: the memory body; 1024 MiB: the temporary-file
// body) ours and the anchor run interleaved, their order swapped each round,
// and print
//   upload <size>: ours X s, anchor Y s, ratio R (min A, max B)
//   upload <size> peak RSS: ours X MiB, anchor Y MiB, ratio R (min A, max B)
// with the medians of the runs and the extremes of the run-by-run ratios; the
// peak is this process's VmHWM, reset before each run once freed memory has
// gone back to the system.
//
// Then the block path: `nimbrel-host send --block FILE` (the host program,
// which launches the synchronizer stand-in through App Paths) beside
// `nimbrel-host send FILE` (the REST path, the anchor), interleaved, on one
// 256 MiB file, once a small first send has started the synchronizer:
//   block upload 256 MiB: ours X s, anchor Y s, ratio R (min A, max B)
// then the peak resident sizes of the host and of the synchronizer stand-in,
// each on its own line.
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/BenchData.h"
#include "bench/support/BenchLine.h"
#include "bench/support/BenchRoot.h"
#include "bench/support/ServicesProcess.h"
#include "bridge/COrviaServerBridge.h"
#include "bridge/UploadMultipart.h"
#include "identity/COrviaDataManager.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"
#include "platform/user/user.h"
#include "runtime/settings/RegistrySettings.h"
#include "standins/pki/Pki.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nimbrel::bench::Median;
using nimbrel::bench::WriteRandomFile;

constexpr char kSignInCode[] = "bench-sign-in";
constexpr char kClientSecret[] = "bench-client-secret";
constexpr char kUploadFolderName[] = "Files from Tarvo for Microsoft Outlook";
constexpr char kUploaderAgent[] = "Brevant Folinar (26.2.22031) / BZDFileStore Uploader";

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::u16string Wide(const std::string& s) { return nimbrel::text::Utf8ToUtf16(s); }

// The body the bridge sends for `file` into `folder`, as a file for the
// anchor.
bool WriteMultipartBody(const fs::path& file, const std::string& folder, const fs::path& out_path,
                        std::string* boundary) {
  *boundary = MakeUploadBoundary();
  const std::string name = file.filename().string();
  std::string header, closing;
  if (!BuildFilePart(*boundary, name, file.string(), std::to_string(fs::file_size(file)), &header, &closing)) {
    return false;
  }
  std::ofstream out(out_path, std::ios::binary);
  out << BuildMetadataPart(*boundary, name, folder) << header;
  std::ifstream in(file, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    out.write(chunk.data(), in.gcount());
  }
  out << closing;
  return static_cast<bool>(out);
}

// The stored assets' bytes go after each run: the runs make gigabytes.
void RemoveAssetFiles(const fs::path& state_dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(state_dir / "assets", ec)) fs::remove(entry.path(), ec);
}

// The size the server keeps for an asset, or -1.
int64_t StoredSize(const fs::path& state_dir, const std::string& asset_id) {
  std::error_code ec;
  if (asset_id.empty() || asset_id.find('/') != std::string::npos) return -1;
  const uintmax_t size = fs::file_size(state_dir / "assets" / asset_id, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

// --- ours ---

struct UploadEnd {
  bool done = false;
  uint32_t code = 0;
  std::u16string asset_id;
};

// On this thread: the pump below ends with it.
void OnUploaded(uint32_t code, std::u16string, std::u16string, void* context, std::u16string asset_id) {
  auto* end = static_cast<UploadEnd*>(context);
  end->code = code;
  end->asset_id = std::move(asset_id);
  end->done = true;
  win::PostQuitMessage(0);
}

// A host's progress callback: never cancels.
uint8_t OnProgress(uint32_t, std::u16string, std::u16string, void*) { return 1; }

// One upload through the bridge; its seconds, or -1 when it failed.
double UploadOurs(COrviaServerBridge& bridge, const fs::path& file, const fs::path& state_dir) {
  UploadFilesRequest request;
  request.async = 1;
  request.file_paths = {Wide(file.string())};
  UploadEnd end;
  const auto start = Clock::now();
  const uint32_t started = bridge.UploadFiles(request, &OnUploaded, &OnProgress, &end);
  while (started == kSendOk && !end.done) {
    if (win::PumpMessages(120000) == win::PumpResult::kTimedOut) break;
  }
  const double seconds = Seconds(start);
  const int64_t stored = StoredSize(state_dir, nimbrel::text::Utf16ToUtf8(end.asset_id));
  if (started != kSendOk || end.code != kSendOk || stored != static_cast<int64_t>(fs::file_size(file))) {
    std::fprintf(stderr, "bridge upload of %s failed (%u, %u)\n", file.c_str(), started, end.code);
    return -1;
  }
  return seconds;
}

// --- the anchor: libcurl in this process ---

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  for (;;) {
    const ssize_t n = read(fd, buffer, size * count);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

size_t KeepAnswer(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct AnchorRequest {
  std::string url;  // the upload base + "assets": a new asset each time
  std::string authorization;
  std::string boundary;
  fs::path body;
  std::string ca_file;
};

// A fresh easy handle sends the body file as ours sends its body: HTTP/1.1,
// the same headers, no "Expect", TLS 1.2 with the benchmark's cipher.
double UploadAnchor(const AnchorRequest& r, const fs::path& state_dir) {
  const int fd = open(r.body.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const auto start = Clock::now();
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const std::string& h :
       {"Authorization: " + r.authorization, std::string("Accept: application/vnd.brevant.veltrix+json;version=1"),
        std::string("x-api-client-id: bench"), "Content-Type: multipart/mixed; boundary=\"" + r.boundary + "\"",
        std::string("User-Agent: ") + kUploaderAgent, std::string("Expect:")}) {
    headers = curl_slist_append(headers, h.c_str());
  }
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_TLSv1_2);
  curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, nimbrel::bench::kBenchCipher);
  curl_easy_setopt(curl, CURLOPT_CAINFO, r.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(curl, CURLOPT_READDATA, &fd);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(fs::file_size(r.body)));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, KeepAnswer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  const double seconds = Seconds(start);
  close(fd);
  // The answer's "id" names the new asset.
  std::string id;
  if (const size_t at = answer.find("\"id\""); at != std::string::npos) {
    const size_t open_quote = answer.find('"', answer.find(':', at) + 1);
    const size_t close_quote = open_quote == std::string::npos ? open_quote : answer.find('"', open_quote + 1);
    if (close_quote != std::string::npos) id = answer.substr(open_quote + 1, close_quote - open_quote - 1);
  }
  if (rc != CURLE_OK || status != 201 || StoredSize(state_dir, id) < 0) {
    std::fprintf(stderr, "anchor upload failed (%d, HTTP %ld)\n", static_cast<int>(rc), status);
    return -1;
  }
  return seconds;
}

// Ours and the anchor on one file size; 0 when every run succeeded.
int BenchSize(COrviaServerBridge& bridge, uint64_t mib, const fs::path& root, const fs::path& state_dir,
              AnchorRequest anchor, const std::string& folder) {
  const fs::path file = root / "files" / ("upload-" + std::to_string(mib) + ".bin");
  anchor.body = root / "files" / "anchor-body.bin";
  if (!WriteRandomFile(file, mib << 20) || !WriteMultipartBody(file, folder, anchor.body, &anchor.boundary)) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return 1;
  }
  const int runs = mib >= 256 ? 5 : 9;
  int status = 0;
  std::vector<double> ours, theirs, ours_peak, theirs_peak;
  for (int run = 0; run < runs; ++run) {
    for (const bool our_turn : {run % 2 == 0, run % 2 != 0}) {
      // What the run before freed goes back to the system first, so that
      // this run's peak starts from what is still in use.
      malloc_trim(0);
      nimbrel::bench::ResetPeakRss();
      const double seconds = our_turn ? UploadOurs(bridge, file, state_dir) : UploadAnchor(anchor, state_dir);
      const double peak = nimbrel::bench::PeakRssMiB();
      RemoveAssetFiles(state_dir);
      if (seconds < 0) {
        status = 1;
        continue;
      }
      (our_turn ? ours : theirs).push_back(seconds);
      (our_turn ? ours_peak : theirs_peak).push_back(peak);
    }
  }
  const std::string name = "upload " + (mib >= 1024 && mib % 1024 == 0 ? std::to_string(mib / 1024) + " GiB"
                                                                       : std::to_string(mib) + " MiB");
  nimbrel::bench::PrintComparison(name, ours, theirs, "s", mib >= 256 ? 3 : 4);
  nimbrel::bench::PrintComparison(name + " peak RSS", ours_peak, theirs_peak, "MiB", 0);
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(anchor.body, ec);
  return status;
}

// --- the block path ---

// Runs nimbrel-host with `args`, its output dropped; the exit status and
// the child's peak resident size (KiB).
int RunHost(const std::vector<std::string>& args, long* peak_kib) {
  std::vector<std::string> all = {(nimbrel::bench::BuildBinDir() / "nimbrel-host").string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  *peak_kib = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The synchronizer stand-ins its journal names that still run this build's
// program.
std::vector<pid_t> RunningSynchronizers(const fs::path& journal) {
  std::vector<pid_t> pids;
  std::ifstream in(journal);
  const fs::path program = nimbrel::bench::BuildBinDir() / "BrevantQuillSync.exe";
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"event\":\"start\"") == std::string::npos) continue;
    const size_t at = line.find("\"pid\":");
    if (at == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(line.c_str() + at + 6, nullptr, 10));
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program &&
        std::find(pids.begin(), pids.end(), pid) == pids.end()) {
      pids.push_back(pid);
    }
  }
  return pids;
}

// VmHWM of a running process, in KiB; 0 when it cannot be read.
long PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The block path against the REST path of the same file, through the host
// program; 0 when every run succeeded.
int BenchBlockUpload(const fs::path& root, const fs::path& state_dir) {
  constexpr uint64_t kMiB = 256;
  constexpr int kBlockRuns = 5;
  const fs::path journal = root / "sync";
  fs::create_directories(journal);
  setenv("NIMBREL_SYNC_JOURNAL", journal.c_str(), 1);
  // The host finds the synchronizer where its App Paths entry points.
  win::HKEY key = nullptr;
  const std::u16string app_paths = u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Folinar.exe";
  const std::u16string folder = Wide(nimbrel::bench::BuildBinDir().string());
  if (win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, app_paths.c_str(), 0, nullptr, 0, win::KEY_SET_VALUE, nullptr,
                           &key, nullptr) != win::ERROR_SUCCESS ||
      win::RegSetValueExW(key, u"Path", 0, win::REG_SZ, reinterpret_cast<const uint8_t*>(folder.c_str()),
                          static_cast<uint32_t>((folder.size() + 1) * 2)) != win::ERROR_SUCCESS) {
    std::fprintf(stderr, "cannot write the App Paths entry\n");
    return 1;
  }
  win::RegCloseKey(key);

  // The synchronizer runs beside the mail client as a rule: a first small
  // send starts it, so the runs do not count its launch.
  const fs::path warm_up = root / "files" / "warm-up.bin";
  long unused_peak = 0;
  if (!WriteRandomFile(warm_up, 4096) || RunHost({"send", "--block", warm_up.string()}, &unused_peak) != 0) {
    std::fprintf(stderr, "the first block send failed\n");
    return 1;
  }
  const fs::path file = root / "files" / "block-256.bin";
  if (!WriteRandomFile(file, kMiB << 20)) return 1;
  int status = 0;
  std::vector<double> block, rest;
  long host_peak = 0;
  for (int run = 0; run < kBlockRuns; ++run) {
    for (const bool by_block : {false, true}) {
      std::vector<std::string> args = {"send"};
      if (by_block) args.push_back("--block");
      args.push_back(file.string());
      long peak = 0;
      const auto start = Clock::now();
      const int rc = RunHost(args, &peak);
      const double seconds = Seconds(start);
      if (rc != 0) {
        std::fprintf(stderr, "nimbrel-host %s failed (%d)\n", by_block ? "send --block" : "send", rc);
        status = 1;
      }
      (by_block ? block : rest).push_back(seconds);
      if (by_block) host_peak = std::max(host_peak, peak);
      RemoveAssetFiles(state_dir);
    }
  }
  long synchronizer_peak = 0;
  for (pid_t pid : RunningSynchronizers(journal / "journal.jsonl")) {
    synchronizer_peak = std::max(synchronizer_peak, PeakRssKiB(pid));
    kill(pid, SIGTERM);
  }
  nimbrel::bench::PrintComparison("block upload 256 MiB", block, rest, "s", 3);
  std::printf("block upload %llu MiB: host peak RSS %.0f MiB\n", static_cast<unsigned long long>(kMiB),
              host_peak / 1024.0);
  std::printf("block upload %llu MiB: synchronizer peak RSS %.0f MiB\n", static_cast<unsigned long long>(kMiB),
              synchronizer_peak / 1024.0);
  std::fflush(stdout);
  if (synchronizer_peak == 0) {
    std::fprintf(stderr, "no synchronizer stand-in ran\n");
    status = 1;
  }
  std::error_code ec;
  fs::remove(file, ec);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> sizes_mib;
  bool with_block = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-block") == 0) {
      with_block = false;
    } else {
      sizes_mib.push_back(std::strtoull(argv[i], nullptr, 10));
    }
  }
  if (sizes_mib.empty()) sizes_mib = {1, 20, 1024};

  // A private root for everything the library and the stand-ins keep.
  const fs::path root = nimbrel::bench::MakeBenchRoot("bench-upload");
  if (root.empty()) return 1;
  fs::create_directories(root / "files");
  setenv("BREVANT_MACHINE_REGISTRY_WRITABLE", "1", 1);  // the block path's App Paths entry

  nimbrel::pki::PkiFiles pki;
  std::string error;
  if (!nimbrel::pki::MakePki((root / "pki").string(), &pki, &error)) {
    std::fprintf(stderr, "pki: %s\n", error.c_str());
    return 1;
  }
  setenv("CURL_CA_BUNDLE", pki.ca_cert.c_str(), 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const fs::path state_dir = root / "services" / "state";
  nimbrel::bench::ServicesProcessOptions services_options;
  services_options.program = nimbrel::bench::BuildBinDir() / "nimbrel-services";
  services_options.state_dir = state_dir;
  services_options.cert_file = pki.server_cert;
  services_options.key_file = pki.server_key;
  services_options.config_json = std::string("{\"client_secret\": \"") + kClientSecret +
                                 "\", \"users\": [{\"id\": \"U1\", \"email\": \"bench@example.test\", "
                                 "\"sign_in_code\": \"" + kSignInCode + "\"}]}";
  nimbrel::bench::ServicesProcess services;
  if (!services.Start(services_options, &error)) {
    std::fprintf(stderr, "services: %s\n", error.c_str());
    return 1;
  }
  const std::string base = services.BaseUrl();

  // The library's configuration, and the identity-library stand-in beside
  // this program's build, signed in as the bench user.
  const std::string authority = base.substr(std::strlen("https://"));
  WriteRegistryStrings(u"Pellwick", {{u"tMasterURL", Wide(base + "/api")}});
  WriteRegistryStrings(u"Kelm", {{u"tMasterURL", Wide(base)},
                                 {u"tClientID", u"BrevantFolinar9"},
                                 {u"tClientSecret", Wide(kClientSecret)},
                                 {u"tFolinHelperClientSecret", u"bench-helper-secret"},
                                 {u"tSuccessPageURL", Wide(base + "/folinaroauth/success.html")}});
  WriteRegistryStrings(u"ServiceDefaults", {{u"tAccountHost", Wide(authority)}});
  const fs::path kelm = nimbrel::bench::BuildBinDir().parent_path() / "lib/kelm/full/KelmLib.so";
  const fs::path kelm_target = root / "common/Brevant/Ubexa/Kelpa/K7/x64/KelmLib.so";
  fs::create_directories(kelm_target.parent_path());
  fs::copy_file(kelm, kelm_target);
  setenv("KELM_STANDIN_JUMP_BASE", (base + "/kelm/jump/v1").c_str(), 1);
  setenv("KELM_STANDIN_CONTINUE_TOKEN", kSignInCode, 1);

  int status = 0;
  {
    COrviaServerBridge bridge(std::make_unique<COrviaSendService>());
    // The first request, on this thread, which then gets the completions.
    if (const uint32_t connected = bridge.Connect(); connected != kSendOk) {
      std::fprintf(stderr, "connect failed: %u\n", connected);
      return 1;
    }
    COrviaDataManager* dm = COrviaDataManager::GetInstance();
    // A user who has sent before has an upload folder, which the data
    // manager then keeps; without one every UploadFiles would ask the
    // service for it again, a round trip that is no part of an upload.
    dm->SetUploadFolderName(kUploadFolderName);
    std::string folder;
    dm->GetUploadFolderId(&folder);
    if (folder.empty()) {
      std::fprintf(stderr, "no upload folder\n");
      return 1;
    }
    AnchorRequest anchor;
    dm->GetAuthorizationHeader(&anchor.authorization);
    anchor.url = dm->Snapshot().upload_base + "assets";
    anchor.ca_file = pki.ca_cert.string();
    for (const uint64_t mib : sizes_mib) {
      if (BenchSize(bridge, mib, root, state_dir, anchor, folder) != 0) status = 1;
    }
  }
  if (with_block && BenchBlockUpload(root, state_dir) != 0) status = 1;
  services.Stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
