#include "tests/synchronizer/support/StandinSynchronizer.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/registry/registry.h"
#include "platform/text/utf.h"
#include "tests/support/RegistryTestUtil.h"
#include "tests/support/TestEnvironment.h"

namespace nimbrel::test {
namespace fs = std::filesystem;

namespace {
constexpr char16_t kAppPaths[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Folinar.exe";
}

bool Eventually(const std::function<bool()>& condition, uint32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    // Checked only after the condition has failed, so the condition runs at least once even with a
    // timeout of 0.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

StandinSynchronizer::StandinSynchronizer()
    : dir_(MakeTempDir("synchronizer")), program_((BuildBinDir() / "BrevantQuillSync.exe").string()) {
  fs::create_directories(dir_ / "journal");
  // An empty script, so control.json already exists when the environment variable names it.
  WriteControl(nlohmann::ordered_json::object());
  setenv("NIMBREL_SYNC_JOURNAL", (dir_ / "journal").c_str(), 1);
  setenv("NIMBREL_SYNC_CONTROL", (dir_ / "control.json").c_str(), 1);
  setenv("NIMBREL_SYNC_EXIT_WITH_PARENT", "1", 1);
  // The entry gets the folder alone; program_ is the same folder plus the file name, which Running
  // compares against.
  SetText(win::HKEY_LOCAL_MACHINE, kAppPaths, u"Path", text::Utf8ToUtf16(BuildBinDir().string()));
}

StandinSynchronizer::~StandinSynchronizer() { KillAll(); }

void StandinSynchronizer::WriteControl(const nlohmann::ordered_json& script) {
  std::ofstream(dir_ / "control.tmp") << script.dump();
  // The temporary stream above is closed at the end of its statement, so the rename puts a
  // complete script in place and a reader sees the old text or the new, not a half-written one.
  fs::rename(dir_ / "control.tmp", dir_ / "control.json");
}

std::string StandinSynchronizer::JournalText() const {
  std::ifstream in(dir_ / "journal" / "journal.jsonl");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<nlohmann::json> StandinSynchronizer::Events(const std::string& event) const {
  std::vector<nlohmann::json> out;
  std::istringstream in(JournalText());
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a line that is still being written into a discarded value,
    // which is skipped.
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded() && entry["event"] == event) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> StandinSynchronizer::Commands(pid_t pid) const {
  std::vector<std::string> names;
  for (const nlohmann::json& e : Events("command")) {
    if (e["pid"] == pid) names.push_back(e["command"]);
  }
  return names;
}

std::vector<nlohmann::json> StandinSynchronizer::CommandsNamed(const std::string& name) const {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& e : Events("command")) {
    if (e["command"] == name) out.push_back(e);
  }
  return out;
}

std::vector<pid_t> StandinSynchronizer::Running() const {
  std::vector<pid_t> pids;
  for (const nlohmann::json& e : Events("start")) {
    const pid_t pid = e["pid"];
    std::error_code error;
    // A pid may have ended or been reused, so its executable must still be program_. On an error
    // the link reads as an empty path and does not match.
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == fs::path(program_)) pids.push_back(pid);
  }
  return pids;
}

void StandinSynchronizer::KillAll() {
  for (pid_t pid : Running()) {
    kill(pid, SIGKILL);
    // Signal 0 delivers nothing and only tests whether the pid exists.
    Eventually([pid] { return kill(pid, 0) != 0; });
  }
}

}  // namespace nimbrel::test
