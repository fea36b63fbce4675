/*
 * Makes a uniquely named folder with fixed subfolders and points environment variables at them.
 * The change is process-wide, so call it before any code reads those variables and before other
 * threads start.
 */
#include "bench/support/BenchRoot.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

namespace nimbrel::bench {

std::filesystem::path MakeBenchRoot(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::string name = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp writes the final name into its argument, so it needs a modifiable, null-terminated
  // copy.
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return {};
  const fs::path root = buffer.data();
  std::error_code ec;
  for (const char* sub : {"config", "data", "runtime", "machine", "common", "tmp"}) {
    fs::create_directories(root / sub, ec);
  }
  // The XDG convention wants the runtime folder open to its owner only.
  chmod((root / "runtime").c_str(), 0700);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  setenv("BREVANT_MACHINE_REGISTRY", (root / "machine" / "registry.sqlite").c_str(), 1);
  setenv("BREVANT_COMMON_FILES", (root / "common").c_str(), 1);
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  return root;
}

}  // namespace nimbrel::bench
