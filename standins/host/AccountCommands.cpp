/*
 * Adds three subcommands to a command line and runs the one given against the server bridge. The
 * constructor registers them with the parser, which then fills key_ and the parsed marks; Run
 * depends on both, so it belongs after parsing. Each command prints its outcome and returns a
 * status, 3 for a failed sign-out or page. The account, versions, key and registry values pass
 * through Printable on their way to the terminal.
 */
#include "standins/host/AccountCommands.h"

#include <cstdio>
#include <string>

#include "platform/registry/registry.h"
#include "platform/text/utf.h"
#include "standins/host/SendCommand.h"
#include "standins/host/TerminalText.h"

namespace {

// What the update check left under the key, in the order it writes it.
constexpr const char16_t* kUpdateValues[] = {u"last_update_check", u"service_available", u"latest_version",
                                             u"least_supported_version", u"release_notes_url", u"download_url"};

// A REG_SZ value as UTF-8; false when there is none.
bool ReadText(const std::u16string& key_path, const char16_t* name, std::string* text) {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, key_path.c_str(), 0, win::KEY_QUERY_VALUE, &key) !=
      win::ERROR_SUCCESS) {
    return false;
  }
  uint32_t type = 0, size = 0;
  // Without a buffer this query only reports the type and the size in bytes; a value of another
  // type counts as not there.
  bool read = win::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == win::ERROR_SUCCESS &&
              type == win::REG_SZ;
  std::u16string data(size / 2, u'\0');
  if (read && size > 0) {
    // size goes in as the capacity and comes back as the bytes stored, so a value that has grown
    // since the first query makes this one fail.
    read = win::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(data.data()), &size) ==
           win::ERROR_SUCCESS;
  }
  win::RegCloseKey(key);
  if (!read) return false;
  // The value may also have shrunk in between, so the text is cut to the size just reported and
  // then at its first NUL.
  data.resize(size / 2);
  if (const size_t nul = data.find(u'\0'); nul != std::u16string::npos) data.resize(nul);
  *text = nimbrel::text::Utf16ToUtf8(data);
  return true;
}

int SignOut(IServerBridge& bridge) {
  std::u16string email;
  // An unknown account is no reason to stop: the sign-out is asked for all the same.
  if (bridge.GetUserEmail(&email)) {
    std::printf("signed in as %s\n", Printable(nimbrel::text::Utf16ToUtf8(email)).c_str());
  }
  // The host has no window of its own for the sign-out page to keep
  // disabled.
  if (!bridge.SignOut(0)) {
    std::printf("sign-out failed: the session may still be open\n");
    return 3;
  }
  std::printf("signed out: the service ended the session, the account is forgotten\n");
  return 0;
}

int Updates(IServerBridge& bridge, const std::string& key) {
  const std::u16string key_path = nimbrel::text::Utf8ToUtf16(key);
  // These texts are printed as they stand if the bridge writes nothing into them.
  std::string latest = "(not given)", least = "(not given)";
  const bool answer = bridge.CheckForUpdates(key_path, &latest, &least);
  std::printf("update check answered:    %s\n", answer ? "true" : "false");
  std::printf("latest version:           %s\n", Printable(latest).c_str());
  std::printf("least supported version:  %s\n", Printable(least).c_str());
  std::printf("under HKEY_CURRENT_USER\\%s:\n", Printable(key).c_str());
  // The values are read back one by one, whatever the check answered, so the listing shows what
  // the key holds, including anything left from an earlier run.
  for (const char16_t* name : kUpdateValues) {
    std::string value;
    const bool found = ReadText(key_path, name, &value);
    // The quotes tell an empty value from a missing one. The joined text is a temporary that lives
    // until printf returns, so its c_str() stays valid.
    std::printf("  %-24s %s\n", nimbrel::text::Utf16ToUtf8(name).c_str(),
                found ? ("\"" + Printable(value) + "\"").c_str() : "(not written)");
  }
  // A check that answered false still returns 0; the outcome is in the printed lines.
  return 0;
}

int SentFiles(IServerBridge& bridge) {
  const uint32_t result = bridge.OpenSentFilesPage();
  if (result != kSendOk) {
    std::printf("sent-files page: %s\n", DescribeResult(result).c_str());
    return 3;
  }
  // The address signs the user in once: the browser has it, the terminal
  // does not.
  std::printf("sent-files page: opened in the browser\n");
  return 0;
}

}  // namespace

AccountCommands::AccountCommands(CLI::App& app) {
  signout_ = app.add_subcommand("signout", "sign out: end the session at the identity service, forget the account");
  updates_ = app.add_subcommand("updates", "check for updates, the answer written under a registry key");
  // The option keeps a reference to key_, so this object must stay alive and in place until
  // parsing is done. required() makes the parser refuse the command without a KEY.
  updates_->add_option("KEY", key_, "key below HKEY_CURRENT_USER, levels separated by \\")->required();
  sent_files_ = app.add_subcommand("sent-files", "open the sent-files page of the web service in the browser");
}

bool AccountCommands::Parsed() const { return signout_->parsed() || updates_->parsed() || sent_files_->parsed(); }

// The subcommands belong to the app passed to the constructor, which therefore has to outlive this
// object's use of them.
int AccountCommands::Run(IServerBridge& bridge) const {
  if (signout_->parsed()) return SignOut(bridge);
  if (updates_->parsed()) return Updates(bridge, key_);
  if (sent_files_->parsed()) return SentFiles(bridge);
  // Reached when none of the three was given, which Parsed() tells beforehand.
  return 1;
}
