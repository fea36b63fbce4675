// bench_upload [MiB...]: the whole bridge path of an upload (UploadFiles,
// asynchronous, completions pumped on this thread) against the services
// stand-in over TLS 1.2, beside `curl --http1.1 -T FILE -H 'Expect:'` sending
// the same multipart body to the same server, for each size (20 and 1024 MiB
// by default: the memory body and the temporary-file body). Prints
//   upload <size>: ours X s, curl Y s, ratio R, peak RSS M MiB
// with the median of three runs each, and this process's peak resident size
// so far (the server runs in it too), which must stay flat as sizes grow.
//
// Then the block path: `nimbrel-host send --block FILE` (the host program,
// which launches the synchronizer stand-in through App Paths) beside
// `nimbrel-host send FILE` (the REST path, the anchor), interleaved, on one
// 256 MiB file, once a small first send has started the synchronizer:
//   block upload 256 MiB: ours X s, anchor Y s, ratio R (min A, max B)
// with medians of at least five runs each and the extremes of the run-by-run
// ratios, then the peak resident sizes of the host and of the synchronizer
// stand-in, each on its own line.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/COrviaServerBridge.h"
#include "bridge/UploadMultipart.h"
#include "identity/COrviaDataManager.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"
#include "platform/user/user.h"
#include "runtime/settings/RegistrySettings.h"
#include "standins/pki/Pki.h"
#include "standins/services/ServicesServer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kSignInCode[] = "bench-sign-in";
constexpr int kRuns = 3;

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

std::u16string Wide(const std::string& s) { return nimbrel::text::Utf8ToUtf16(s); }

bool WriteRandomFile(const fs::path& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  uint32_t seed = 7;
  for (char& c : block) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
  for (uint64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return static_cast<bool>(out);
}

// The body the bridge sends for `file` into `folder`, as a file for curl.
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

int RunCurl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct UploadEnd {
  bool done = false;
  uint32_t code = 0;
  std::u16string asset_id;
};

void OnUploaded(uint32_t code, std::u16string, std::u16string, void* context, std::u16string asset_id) {
  auto* end = static_cast<UploadEnd*>(context);
  end->code = code;
  end->asset_id = std::move(asset_id);
  end->done = true;
}

// A host's progress callback: counted, never cancels.
uint8_t OnProgress(uint32_t, std::u16string, std::u16string, void*) { return 1; }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

fs::path BuildDir() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }

// Runs nimbrel-host with `args`, its output dropped; the exit status and
// the child's peak resident size (KiB).
int RunHost(const std::vector<std::string>& args, long* peak_kib) {
  std::vector<std::string> all = {(BuildDir() / "bin" / "nimbrel-host").string()};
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
  const fs::path program = BuildDir() / "bin" / "BrevantQuillSync.exe";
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
int BenchBlockUpload(const fs::path& root, nimbrel::services::ServicesServer& server) {
  constexpr uint64_t kMiB = 256;
  constexpr int kBlockRuns = 5;
  const fs::path journal = root / "sync";
  fs::create_directories(journal);
  setenv("NIMBREL_SYNC_JOURNAL", journal.c_str(), 1);
  // The host finds the synchronizer where its App Paths entry points.
  win::HKEY key = nullptr;
  const std::u16string app_paths = u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Folinar.exe";
  const std::u16string folder = Wide((BuildDir() / "bin").string());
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
  std::vector<double> block, rest, ratios;
  long host_peak = 0;
  for (int run = 0; run < kBlockRuns; ++run) {
    for (const bool by_block : {false, true}) {
      std::vector<std::string> args = {"send"};
      if (by_block) args.push_back("--block");
      args.push_back(file.string());
      long peak = 0;
      const auto start = Clock::now();
      const int rc = RunHost(args, &peak);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (rc != 0) {
        std::fprintf(stderr, "nimbrel-host %s failed (%d)\n", by_block ? "send --block" : "send", rc);
        status = 1;
      }
      (by_block ? block : rest).push_back(seconds);
      if (by_block) host_peak = std::max(host_peak, peak);
      std::error_code ec;
      for (const auto& a : server.state().Assets("U1")) fs::remove(a.file, ec);
    }
    ratios.push_back(block.back() / rest.back());
  }
  long synchronizer_peak = 0;
  for (pid_t pid : RunningSynchronizers(journal / "journal.jsonl")) {
    synchronizer_peak = std::max(synchronizer_peak, PeakRssKiB(pid));
    kill(pid, SIGTERM);
  }
  const double ours = Median(block), anchor = Median(rest);
  std::printf("block upload %llu MiB: ours %.3f s, anchor %.3f s, ratio %.2f (min %.2f, max %.2f)\n",
              static_cast<unsigned long long>(kMiB), ours, anchor, ours / anchor,
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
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
  for (int i = 1; i < argc; ++i) sizes_mib.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes_mib.empty()) sizes_mib = {20, 1024};

  // A private root for everything the library and the stand-ins keep.
  char root_template[] = "/tmp/bench-upload-XXXXXX";
  if (mkdtemp(root_template) == nullptr) return 1;
  const fs::path root = root_template;
  for (const char* sub : {"config", "data", "runtime", "machine", "common", "tmp", "files"}) {
    fs::create_directories(root / sub);
  }
  chmod((root / "runtime").c_str(), 0700);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  setenv("BREVANT_MACHINE_REGISTRY", (root / "machine" / "registry.sqlite").c_str(), 1);
  setenv("BREVANT_MACHINE_REGISTRY_WRITABLE", "1", 1);  // the block path's App Paths entry
  setenv("BREVANT_COMMON_FILES", (root / "common").c_str(), 1);
  setenv("TMPDIR", (root / "tmp").c_str(), 1);

  nimbrel::pki::PkiFiles pki;
  std::string error;
  if (!nimbrel::pki::MakePki((root / "pki").string(), &pki, &error)) {
    std::fprintf(stderr, "pki: %s\n", error.c_str());
    return 1;
  }
  setenv("CURL_CA_BUNDLE", pki.ca_cert.c_str(), 1);

  nimbrel::services::ServicesOptions options;
  options.state_dir = root / "state";
  options.cert_file = pki.server_cert;
  options.key_file = pki.server_key;
  options.config.client_secret = "bench-client-secret";
  options.config.users.push_back({});
  options.config.users.back().id = "U1";
  options.config.users.back().email = "bench@example.test";
  options.config.users.back().sign_in_code = kSignInCode;
  nimbrel::services::ServicesServer server(options);
  if (!server.Start(&error)) {
    std::fprintf(stderr, "services: %s\n", error.c_str());
    return 1;
  }

  // The library's configuration, and the identity-library stand-in beside
  // this program's build, signed in as the bench user.
  const std::string authority = server.BaseUrl().substr(std::strlen("https://"));
  WriteRegistryStrings(u"Pellwick", {{u"tMasterURL", Wide(server.StorageApiBase())}});
  WriteRegistryStrings(u"Kelm", {{u"tMasterURL", Wide(server.IdentityHost())},
                                 {u"tClientID", u"BrevantFolinar9"},
                                 {u"tClientSecret", u"bench-client-secret"},
                                 {u"tFolinHelperClientSecret", u"bench-helper-secret"},
                                 {u"tSuccessPageURL", Wide(server.SuccessPage())}});
  WriteRegistryStrings(u"ServiceDefaults", {{u"tAccountHost", Wide(authority)}});
  const fs::path kelm = fs::canonical("/proc/self/exe").parent_path().parent_path() / "lib/kelm/full/KelmLib.so";
  const fs::path kelm_target = root / "common/Brevant/Ubexa/Kelpa/K7/x64/KelmLib.so";
  fs::create_directories(kelm_target.parent_path());
  fs::copy_file(kelm, kelm_target);
  setenv("KELM_STANDIN_JUMP_BASE", (server.IdentityHost() + "/kelm/jump/v1").c_str(), 1);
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
    std::string folder, token;
    dm->GetUploadFolderId(&folder);
    if (folder.empty()) dm->GetRootFolderId(&folder);
    dm->GetAccessToken(&token);

    for (const uint64_t mib : sizes_mib) {
      const fs::path file = root / "files" / ("upload-" + std::to_string(mib) + ".bin");
      const fs::path body = root / "files" / "curl-body.bin";
      std::string boundary;
      if (!WriteRandomFile(file, mib << 20) || !WriteMultipartBody(file, folder, body, &boundary)) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        return 1;
      }
      std::vector<double> ours, curl;
      for (int run = 0; run < kRuns; ++run) {
        UploadFilesRequest request;
        request.async = 1;
        request.file_paths = {Wide(file.string())};
        UploadEnd end;
        const auto start = Clock::now();
        const uint32_t started = bridge.UploadFiles(request, &OnUploaded, &OnProgress, &end);
        while (started == kSendOk && !end.done) win::PumpMessages(5);
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        const auto asset = server.state().Asset(nimbrel::text::Utf16ToUtf8(end.asset_id));
        if (started != kSendOk || end.code != kSendOk || !asset || asset->size != (mib << 20)) {
          std::fprintf(stderr, "bridge upload of %llu MiB failed (%u, %u)\n", static_cast<unsigned long long>(mib),
                       started, end.code);
          status = 1;
        }

        // curl replaces that asset with the same body.
        const std::string url = server.bases().at("upload") + "assets/" + asset->id;
        const auto curl_start = Clock::now();
        const int rc = RunCurl({"curl", "--http1.1", "--tlsv1.2", "--tls-max", "1.2", "-sS", "-f", "--noproxy", "*",
                                "-T", body.string(), "-H", "Expect:", "-H", "Authorization: Bearer " + token, "-H",
                                "x-api-client-id: bench", "-H",
                                "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"", url});
        curl.push_back(std::chrono::duration<double>(Clock::now() - curl_start).count());
        if (rc != 0) {
          std::fprintf(stderr, "curl failed (%d)\n", rc);
          status = 1;
        }
      }
      const double o = Median(ours), c = Median(curl);
      std::printf("upload %llu MiB: ours %.3f s, curl %.3f s, ratio %.2f, peak RSS %.0f MiB\n",
                  static_cast<unsigned long long>(mib), o, c, o / c, PeakRssMiB());
      std::fflush(stdout);
      std::error_code ec;
      fs::remove(file, ec);
      fs::remove(body, ec);
      for (const auto& a : server.state().Assets("U1")) fs::remove(a.file, ec);
    }
  }
  if (BenchBlockUpload(root, server) != 0) status = 1;
  server.Stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
