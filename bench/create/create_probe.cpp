// nimbrel-create-probe ours LIBRARY | anchor LIBCURL: one measurement in a
// process of its own, from the first dlopen on. Prints "LOAD_MS CREATE_MS":
//   ours:   loading the library, then the factory making a bridge;
//   anchor: loading libcurl, then curl_global_init, a multi handle and an
//           easy handle, what a libcurl client makes before its first request.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "include/IServerBridge.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool ours = std::strcmp(argv[1], "ours") == 0;
  const auto start = Clock::now();
  void* library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  const auto loaded = Clock::now();
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  bool made = false;
  if (ours) {
    using Factory = IServerBridge* (*)(const ServerBridgeType::SBridge&);
    auto create = reinterpret_cast<Factory>(
        dlsym(library, "_ZN20CServerBridgeFactory18CreateServerBridgeERKN16ServerBridgeType7SBridgeE"));
    made = create != nullptr && create(ServerBridgeType::Orvia) != nullptr;
  } else {
    auto global_init = reinterpret_cast<int (*)(long)>(dlsym(library, "curl_global_init"));
    auto multi_init = reinterpret_cast<void* (*)()>(dlsym(library, "curl_multi_init"));
    auto easy_init = reinterpret_cast<void* (*)()>(dlsym(library, "curl_easy_init"));
    made = global_init != nullptr && multi_init != nullptr && easy_init != nullptr && global_init(3) == 0 &&
           multi_init() != nullptr && easy_init() != nullptr;
  }
  const auto created = Clock::now();
  if (!made) return 1;
  std::printf("%.4f %.4f\n", Ms(start, loaded), Ms(loaded, created));
  std::fflush(stdout);
  // What was made lives until the process ends, as in a host.
  _exit(0);
}
