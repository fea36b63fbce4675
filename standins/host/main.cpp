// nimbrel-host: the send-as-link add-in as a command-line program. It loads
// the library, makes the bridge and drives it as the mail client's add-in does.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/text/utf.h"
#include "standins/host/AccountCommands.h"
#include "standins/host/BridgeLibrary.h"
#include "standins/host/SendCommand.h"
#include "standins/host/SyncStatus.h"
#include "standins/host/TerminalText.h"
#include "standins/host/WorkspaceCommand.h"

namespace {

const char* YesNo(bool b) { return b ? "yes" : "no"; }

// Asks without connecting first, unlike Whoami and Limits. The exit code is 0 whatever the answers
// are.
int Info(IServerBridge& bridge) {
  std::printf("service supported:        %s\n", YesNo(bridge.IsServiceSupported()));
  std::printf("network available:        %s\n", YesNo(bridge.IsNetworkAvailable()));
  std::printf("can send to individuals:  %s\n", YesNo(bridge.CanSendToIndividuals()));
  std::printf("access mode not org-wide: %s\n", YesNo(bridge.IsDefaultAccessModeNotOrgEverybody()));
  std::printf("block upload enabled:     %s\n", YesNo(bridge.IsBlockUploadEnabled()));
  std::printf("automation enabled:       %s\n", YesNo(bridge.IsAutomationEnabled()));
  return 0;
}

int Connect(IServerBridge& bridge) {
  const uint32_t result = bridge.Connect();
  std::printf("connect: %s\n", DescribeResult(result).c_str());
  // Exit code 3 stands for a failed connect here and in Whoami and Limits.
  return result == kSendOk ? 0 : 3;
}

int Whoami(IServerBridge& bridge) {
  const uint32_t result = bridge.Connect();
  if (result != kSendOk) {
    std::printf("connect: %s\n", DescribeResult(result).c_str());
    return 3;
  }
  // Each text is printed only when its getter returned true; otherwise "(none)" takes its place. A
  // missing name or address does not change the exit code.
  std::u16string name, email;
  const bool has_name = bridge.GetUserDisplayName(&name);
  const bool has_email = bridge.GetUserEmail(&email);
  std::printf("name:   %s\n", has_name ? Printable(nimbrel::text::Utf16ToUtf8(name)).c_str() : "(none)");
  std::printf("e-mail: %s\n", has_email ? Printable(nimbrel::text::Utf16ToUtf8(email)).c_str() : "(none)");
  return 0;
}

int Limits(IServerBridge& bridge, const std::vector<std::string>& extensions) {
  const uint32_t result = bridge.Connect();
  if (result != kSendOk) {
    std::printf("connect: %s\n", DescribeResult(result).c_str());
    return 3;
  }
  std::printf("can send to individuals:  %s\n", YesNo(bridge.CanSendToIndividuals()));
  std::printf("sharing restricted:       %s\n", YesNo(bridge.IsSharingRestricted()));
  std::printf("access mode not org-wide: %s\n", YesNo(bridge.IsDefaultAccessModeNotOrgEverybody()));
  for (const std::string& e : extensions) {
    // The colon joins the name before padding to 14 columns, so "pdf:" is followed by ten spaces
    // and the answers line up. The bridge gets the extension as typed; only the printed copy is
    // escaped.
    std::printf("extension %-14s %s\n", (Printable(e) + ":").c_str(),
                bridge.IsFileExtensionAllowed(e) ? "allowed" : "refused");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"nimbrel-host: drives the FolinNimbrel bridge as the send-as-link add-in does"};
  // Exactly one subcommand must be given; otherwise the parse fails and no command runs.
  app.require_subcommand(1);
  // The options write straight into these locals during the parse, so a value set beforehand is
  // the default when the option is absent.
  std::string library = DefaultLibraryPath();
  app.add_option("--library", library, "path of libFolinNimbrel.so");

  CLI::App* info = app.add_subcommand("info", "print what the bridge answers about its configuration");
  CLI::App* connect = app.add_subcommand("connect", "discover the service and sign in");
  CLI::App* whoami = app.add_subcommand("whoami", "connect and print the signed-in user");
  CLI::App* limits = app.add_subcommand("limits", "connect and print what the account may send");
  std::vector<std::string> extensions;
  limits->add_option("EXTENSION", extensions, "file extensions to check, without the dot");

  CLI::App* send = app.add_subcommand("send", "send files as links: instant links, uploads, parcels, invitations");
  SendOptions send_options;
  // Each --to takes one value and repeats add up, so the words after it remain files: "--to a --to
  // b x.pdf" gives two recipients and one file.
  send->add_option("--to", send_options.recipients, "invite this address (repeatable)")
      ->allow_extra_args(false)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  send->add_flag("--review", send_options.review, "create the links and parcels for review");
  send->add_flag("--block", send_options.block, "upload by block upload through the synchronizer");
  // Every path must exist at parse time, so a mistyped one ends the program before the library is
  // opened.
  send->add_option("FILE", send_options.files, "files to send")->required()->check(CLI::ExistingFile);

  CLI::App* workspace =
      app.add_subcommand("workspace", "create a shared workspace from files through the synchronizer");
  WorkspaceOptions workspace_options;
  // Positionals fill in the order they are added: the first word is the name, the rest are files.
  // The name must be given, though it may be an empty argument; files may be left out.
  workspace->add_option("NAME", workspace_options.name, "the workspace's name (empty: Untitled)")->required();
  workspace->add_option("FILE", workspace_options.files, "files to put into it")->check(CLI::ExistingFile);
  workspace->add_option("--view", workspace_options.view_type, "the landing page's view type");

  CLI::App* sync_status =
      app.add_subcommand("sync-status", "connect the synchronizer client and print its edition and channels");
  // In seconds; RunSyncStatus caps it at 3600.
  uint32_t sync_wait = 20;
  sync_status->add_option("--wait", sync_wait, "seconds to wait for the connection (default 20)");
  // Gets the app before the parse, because Parsed() is asked about the result afterwards.
  AccountCommands account(app);
  // On a parse error or a help request this macro returns from main with CLI11's exit code, so the
  // code below sees only a successful parse.
  CLI11_PARSE(app, argc, argv);
  // The synchronizer client is the library's own; no bridge is needed.
  if (sync_status->parsed()) return RunSyncStatus(sync_wait);

  // Opened only after the parse and the sync-status branch, so help, usage errors and sync-status
  // do not need the library path to be valid.
  BridgeLibrary lib;
  std::string error;
  if (!lib.Open(library, &error)) {
    std::cerr << "nimbrel-host: " << error << "\n";
    return 2;
  }
  // Obtained from lib, which therefore has to stay in scope until the chosen command has returned.
  IServerBridge& bridge = *lib.bridge();
  if (info->parsed()) return Info(bridge);
  if (connect->parsed()) return Connect(bridge);
  if (whoami->parsed()) return Whoami(bridge);
  if (limits->parsed()) return Limits(bridge, extensions);
  if (workspace->parsed()) return RunWorkspace(bridge, workspace_options);
  if (send->parsed()) {
    // Only send installs the handler, and does so before its work begins.
    InstallInterruptHandler();
    return RunSend(bridge, send_options);
  }
  if (account.Parsed()) return account.Run(bridge);
  // Reached only when the parsed subcommand has no branch above, so a new subcommand needs one.
  return 1;
}
