// bench_create: what a host pays before its first call. Each run is a fresh
// process (nimbrel-create-probe), ours and the anchor interleaved, their
// order swapped each round:
//   load and bridge creation: loading libFolinNimbrel.so and the factory
//     making a bridge, beside loading libcurl alone;
//   bridge creation: the factory call alone, beside curl_global_init with a
//     multi and an easy handle in a process that just loaded libcurl.
// The library reads a configuration like the demo's (no server is needed:
// creation sends nothing).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/BenchLine.h"
#include "bench/support/BenchRoot.h"
#include "bench/support/ServicesProcess.h"
#include "runtime/settings/RegistrySettings.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 15;

// The probe's two figures (ms), false when it failed.
bool RunProbe(const std::string& which, const std::string& library, double* load_ms, double* create_ms) {
  const std::string probe = (nimbrel::bench::BuildBinDir() / "nimbrel-create-probe").string();
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv = {const_cast<char*>(probe.c_str()), const_cast<char*>(which.c_str()),
                             const_cast<char*>(library.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::sscanf(text.c_str(), "%lf %lf", load_ms, create_ms) == 2;
}

// The loader's own answer for libcurl's file, the one the library links.
std::string LibcurlPath() {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
    const fs::path p = fs::path(dir) / "libcurl.so.4";
    if (fs::exists(p)) return p.string();
  }
  return "libcurl.so.4";
}

}  // namespace

int main() {
  const fs::path root = nimbrel::bench::MakeBenchRoot("bench-create");
  if (root.empty()) return 1;
  const std::u16string base = u"https://127.0.0.1:9";
  WriteRegistryStrings(u"Pellwick", {{u"tMasterURL", base + u"/api"}});
  WriteRegistryStrings(u"Kelm", {{u"tMasterURL", base},
                                 {u"tClientID", u"BrevantFolinar9"},
                                 {u"tClientSecret", u"bench-client-secret"},
                                 {u"tSuccessPageURL", base + u"/folinaroauth/success.html"}});
  WriteRegistryStrings(u"ServiceDefaults", {{u"tAccountHost", u"127.0.0.1:9"}});

  const std::string library = (nimbrel::bench::BuildBinDir().parent_path() / "lib" / "libFolinNimbrel.so").string();
  const std::string libcurl = LibcurlPath();
  int status = 0;
  std::vector<double> ours_total, curl_load, ours_create, curl_create;
  for (int run = 0; run < kRuns; ++run) {
    for (const bool our_turn : {run % 2 == 0, run % 2 != 0}) {
      double load = 0, create = 0;
      if (!RunProbe(our_turn ? "ours" : "anchor", our_turn ? library : libcurl, &load, &create)) {
        std::fprintf(stderr, "the %s probe failed\n", our_turn ? "library" : "libcurl");
        status = 1;
        continue;
      }
      if (our_turn) {
        ours_total.push_back(load + create);
        ours_create.push_back(create);
      } else {
        curl_load.push_back(load);
        curl_create.push_back(create);
      }
    }
  }
  nimbrel::bench::PrintComparison("load and bridge creation (anchor: loading libcurl)", ours_total, curl_load, "ms", 2);
  nimbrel::bench::PrintComparison("bridge creation (anchor: libcurl global, multi and easy init)", ours_create,
                                  curl_create, "ms", 3);
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
