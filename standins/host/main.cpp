// nimbrel-host: the send-as-link add-in as a command-line program. It loads
// the library, makes the bridge and drives it as the mail client's add-in does.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>

#include "standins/host/BridgeLibrary.h"

namespace {

const char* YesNo(bool b) { return b ? "yes" : "no"; }

int Info(IServerBridge& bridge) {
  std::printf("service supported:        %s\n", YesNo(bridge.IsServiceSupported()));
  std::printf("network available:        %s\n", YesNo(bridge.IsNetworkAvailable()));
  std::printf("can send to individuals:  %s\n", YesNo(bridge.CanSendToIndividuals()));
  std::printf("access mode not org-wide: %s\n", YesNo(bridge.IsDefaultAccessModeNotOrgEverybody()));
  std::printf("block upload enabled:     %s\n", YesNo(bridge.IsBlockUploadEnabled()));
  std::printf("automation enabled:       %s\n", YesNo(bridge.IsAutomationEnabled()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"nimbrel-host: drives the FolinNimbrel bridge as the send-as-link add-in does"};
  app.require_subcommand(1);
  std::string library = DefaultLibraryPath();
  app.add_option("--library", library, "path of libFolinNimbrel.so");
  CLI::App* info = app.add_subcommand("info", "print what the bridge answers about its configuration");
  CLI11_PARSE(app, argc, argv);

  BridgeLibrary lib;
  std::string error;
  if (!lib.Open(library, &error)) {
    std::cerr << "nimbrel-host: " << error << "\n";
    return 2;
  }
  if (info->parsed()) return Info(*lib.bridge());
  return 1;
}
