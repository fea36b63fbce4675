/*
 * Runs the services program as a child process. Start writes the configuration, spawns the child
 * with its standard output on a pipe and blocks until a first line arrives, which becomes the base
 * URL; Stop, also called by the destructor, sends SIGTERM and waits. pid_ holds one child, with -1
 * for none, so Stop may be repeated but must come before a second Start.
 */
#include "bench/support/ServicesProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

extern char** environ;

namespace nimbrel::bench {

namespace fs = std::filesystem;

ServicesProcess::~ServicesProcess() { Stop(); }

bool ServicesProcess::Start(const ServicesProcessOptions& options, std::string* error) {
  const fs::path config = options.state_dir.parent_path() / "services-config.json";
  std::error_code ec;
  fs::create_directories(options.state_dir, ec);
  {
    std::ofstream out(config);
    out << options.config_json;
    if (!out) {
      *error = "cannot write " + config.string();
      return false;
    }
  }
  std::vector<std::string> args = {options.program.string(), "--port",  "0",
                                   "--state",                options.state_dir.string(),
                                   "--cert",                 options.cert_file.string(),
                                   "--key",                  options.key_file.string(),
                                   "--config",               config.string()};
  if (!options.tls12_ciphers.empty()) {
    args.push_back("--tls12-ciphers");
    args.push_back(options.tls12_ciphers);
  }
  std::vector<char*> argv;
  // argv points into the strings of `args`, so `args` must not change from here until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // Both ends close in the child at exec; the copy that dup2 makes on its standard output does not
  // carry the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = "no pipe";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, the read below would never see end of file if the child
  // died without printing.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    // posix_spawn leaves the pid unspecified on failure; the reset keeps Stop from signalling some
    // other process.
    pid_ = -1;
    *error = "cannot start " + options.program.string();
    return false;
  }
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  if (line.rfind("https://", 0) != 0) {
    *error = "the services stand-in printed no URL";
    Stop();
    return false;
  }
  base_url_ = line;
  return true;
}

void ServicesProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

fs::path BuildBinDir() { return fs::canonical("/proc/self/exe").parent_path(); }

}  // namespace nimbrel::bench
