// The host's commands beside sending: signing out, checking for updates and
// opening the user's sent-files page, each as the add-in's menu runs it.
// Each adds its subcommand to the program's parser and runs on the calling
// thread.
#ifndef NIMBREL_STANDINS_HOST_ACCOUNTCOMMANDS_H_
#define NIMBREL_STANDINS_HOST_ACCOUNTCOMMANDS_H_

#include <CLI/CLI.hpp>

#include <string>

#include "include/IServerBridge.h"

class AccountCommands {
 public:
  // Adds "signout", "updates KEY" and "sent-files" to `app`.
  explicit AccountCommands(CLI::App& app);

  // Whether one of them was asked for.
  bool Parsed() const;
  // Runs the one asked for; the program's exit status: 0 done, 3 refused or
  // failed (the update check always ends with 0: both its answers are
  // answers).
  int Run(IServerBridge& bridge) const;

 private:
  CLI::App* signout_;
  CLI::App* updates_;
  CLI::App* sent_files_;
  std::string key_;
};

#endif  // NIMBREL_STANDINS_HOST_ACCOUNTCOMMANDS_H_
