// The synchronizer stand-in program as the library's client meets it in a
// test: installed where the App Paths entry points (the build's bin folder,
// so the client launches it itself), with its journal and fault script in a
// fresh folder. The stand-ins a test made are found through the journal and
// ended (by their own pids) at its end.
#ifndef NIMBREL_TESTS_SYNCHRONIZER_SUPPORT_STANDINSYNCHRONIZER_H_
#define NIMBREL_TESTS_SYNCHRONIZER_SUPPORT_STANDINSYNCHRONIZER_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel::test {

// Polls `condition` every 10 ms for up to `timeout_ms`.
bool Eventually(const std::function<bool()>& condition, uint32_t timeout_ms = 30000);

class StandinSynchronizer {
 public:
  // Points the environment (journal, script, exit with the test) and the
  // App Paths entry at a fresh folder and the built stand-in.
  StandinSynchronizer();
  // Ends every stand-in this one saw start.
  ~StandinSynchronizer();
  StandinSynchronizer(const StandinSynchronizer&) = delete;
  StandinSynchronizer& operator=(const StandinSynchronizer&) = delete;

  // Replaces the fault script (the stand-in reads it at its next command).
  void WriteControl(const nlohmann::ordered_json& script);
  // The journal's entries of that event, in order.
  std::vector<nlohmann::json> Events(const std::string& event) const;
  // The whole journal as written.
  std::string JournalText() const;
  // The command names the stand-in `pid` received, in order.
  std::vector<std::string> Commands(pid_t pid) const;
  // The commands of that name, with their (masked) parameters.
  std::vector<nlohmann::json> CommandsNamed(const std::string& name) const;
  // The stand-ins started so far (journal order) that still run.
  std::vector<pid_t> Running() const;
  // Kills every one still running and waits until each has gone.
  void KillAll();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string program_;
};

}  // namespace nimbrel::test

#endif  // NIMBREL_TESTS_SYNCHRONIZER_SUPPORT_STANDINSYNCHRONIZER_H_
