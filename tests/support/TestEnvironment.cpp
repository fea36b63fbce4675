/*
 * Gives the test program a private folder tree and points the environment at it. The first
 * TestRoot() call builds the tree and sets the variables, so it has to come before any code that
 * reads them; the other folder helpers build on it. A child process finds the root in its
 * inherited environment and doesn't become its owner. Hooks collected during the run are called
 * once the tests are over.
 */
#include "tests/support/TestEnvironment.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/system/system.h"

namespace nimbrel::test {
namespace fs = std::filesystem;
namespace {

// Set only by the process that made the root, so a child that inherited it doesn't delete it.
bool owner = false;

fs::path MakeRoot() {
  // A death-test child re-runs the program: it shares its parent's root.
  if (const char* inherited = std::getenv("NIMBREL_TEST_ROOT"); inherited != nullptr && *inherited) return inherited;
  // Read before TMPDIR is redirected below, so the root itself lands in the user's temporary
  // folder.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/nimbrel-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  fs::path root(pattern);
  for (const char* sub : {"config", "data", "runtime", "machine", "common", "tmp"}) fs::create_directories(root / sub);
  // The XDG rules want the runtime folder open to its owner alone (0700), whatever the umask left.
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  setenv("BREVANT_MACHINE_REGISTRY", (root / "machine" / "registry.sqlite").c_str(), 1);
  setenv("BREVANT_MACHINE_REGISTRY_WRITABLE", "1", 1);  // tests set machine policies, as an administrator would
  setenv("BREVANT_COMMON_FILES", (root / "common").c_str(), 1);
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  setenv("NIMBREL_TEST_ROOT", root.c_str(), 1);
  owner = true;
  return root;
}

}  // namespace

const fs::path& TestRoot() {
  static const fs::path root = MakeRoot();
  return root;
}

fs::path MakeTempDir(const std::string& hint) {
  static std::atomic<unsigned> counter{0};
  // The pid keeps a child apart from its parent: both use one root, and both count from 0, as in
  // "mail-4711-0".
  fs::path dir = TestRoot() / "tmp" / (hint + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

bool OwnsTestRoot() {
  // Makes sure MakeRoot() has run, as `owner` means nothing before that.
  TestRoot();
  return owner;
}

namespace {

std::mutex end_hooks_mu;
std::vector<std::function<void()>> end_hooks;

}  // namespace

void AtTestsEnd(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(end_hooks_mu);
  end_hooks.push_back(std::move(hook));
}

void RunTestsEndHooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(end_hooks_mu);
    // Hooks are taken out under the lock but run without it, so a hook may call AtTestsEnd()
    // without a deadlock. What it adds is not run in this pass.
    hooks.swap(end_hooks);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

fs::path BuildBinDir() {
  char16_t buf[4096];
  uint32_t n = win::GetModuleFileNameW(nullptr, buf, 4096);
  std::string exe;
  for (uint32_t i = 0; i < n; ++i) exe.push_back(static_cast<char>(buf[i]));  // build paths are ASCII
  return fs::path(exe).parent_path();
}

// A program at /b/bin/x_test gives /b/bin, and from that /b/lib.
fs::path BuildLibDir() { return BuildBinDir().parent_path() / "lib"; }

}  // namespace nimbrel::test
