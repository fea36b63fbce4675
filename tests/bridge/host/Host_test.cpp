// The demo's journey through the host program: nimbrel-host, a process of
// its own, loads the library and sends files as links against the services
// stand-in of this test, signing in by single sign-on through the installed
// identity-library stand-in. The links it prints must open the bytes sent.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/COrviaSendService.h"
#include "identity/StoredAccount.h"
#include "identity/StoredAccounts.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"
#include "runtime/settings/RegistrySettings.h"
#include "standins/host/TerminalText.h"
#include "standins/services/Tokens.h"
#include "standins/services/Sha256.h"
#include "tests/bridge/common/SendTestEnvironment.h"
#include "tests/identity/common/IdentityEnvironment.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestPki.h"
#include "tests/synchronizer/support/StandinSynchronizer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nimbrel::test::IdentityEnvironment;
namespace services = nimbrel::services;

std::string Sha256OfFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return nimbrel::services::Sha256::Hex(bytes.str());
}

fs::path WriteFile(const fs::path& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  uint32_t x = 12345;
  std::string chunk(1 << 16, '\0');
  for (uint64_t left = size; left > 0;) {
    const size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
    for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path;
}

// Runs the program with `args`, its output into `out`; the exit status.
int RunProgram(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs nimbrel-host with `args` (its output kept in `dir`); the exit status.
int RunHost(std::vector<std::string> args, const fs::path& dir, std::string* text) {
  args.insert(args.begin(), (nimbrel::test::BuildBinDir() / "nimbrel-host").string());
  // Under load the leak checker's stop-the-world at the host's exit now and
  // then faults on a thread still going away ("Tracer caught signal 11"), a
  // report about the checker, not about a leak: the host runs without one
  // here; what it runs is leak-checked in process by the library's own tests.
  const char* asan = std::getenv("ASAN_OPTIONS");
  nimbrel::test::ScopedEnv no_leak_check("ASAN_OPTIONS",
                                         std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
  const fs::path out = dir / "host.out";
  const int status = RunProgram(args, out);
  std::ifstream in(out, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  *text = bytes.str();
  return status;
}

// "  NAME: LINK" and "  ...  preview URL" under the last heading.
void ParseLinks(const std::string& text, std::map<std::string, std::string>* links,
                std::map<std::string, std::string>* previews) {
  std::istringstream lines(text);
  std::string line;
  bool in_links = false;
  std::string last;
  while (std::getline(lines, line)) {
    if (line == "links a mail would carry") {
      in_links = true;
      continue;
    }
    if (!in_links) continue;
    const size_t preview = line.find("preview https://");
    if (preview != std::string::npos) {
      (*previews)[last] = line.substr(preview + 8);
      continue;
    }
    const size_t colon = line.find(": https://");
    ASSERT_NE(colon, std::string::npos) << line;
    last = line.substr(2, colon - 2);
    (*links)[last] = line.substr(colon + 2);
  }
}

TEST(HostTest, SendsFilesAsLinksThatOpenTheirBytes) {
  IdentityEnvironment& env = IdentityEnvironment::Get();
  nimbrel::test::InstallKelm();
  setenv("KELM_STANDIN_JUMP_BASE", (env.server().IdentityHost() + "/kelm/jump/v1").c_str(), 1);
  setenv("KELM_STANDIN_CONTINUE_TOKEN", nimbrel::test::kSignInCode, 1);

  const fs::path dir = nimbrel::test::MakeTempDir("host");
  const std::map<std::string, fs::path> files = {
      {"Brief.pdf", WriteFile(dir / "Brief.pdf", 5000)},
      // Its body goes through a temporary file.
      {"survey.zip", WriteFile(dir / "survey.zip", COrviaSendService::kMemoryBodyLimit + 4096)},
  };
  std::string text;
  const int status = RunHost({"send", "--to", "bob@example.test", files.at("Brief.pdf").string(),
                              files.at("survey.zip").string()},
                             dir, &text);
  ASSERT_EQ(status, 0) << text;

  std::map<std::string, std::string> links, previews;
  ParseLinks(text, &links, &previews);
  ASSERT_EQ(links.size(), 2u) << text;
  for (const auto& [name, path] : files) {
    SCOPED_TRACE(name);
    const std::string& link = links[name];
    const std::string base = env.server().BaseUrl() + "/link/";
    ASSERT_EQ(link.rfind(base, 0), 0u) << link;
    const auto asset = env.server().state().AssetOfLink(link.substr(base.size()));
    ASSERT_TRUE(asset);
    EXPECT_TRUE(asset->filled);
    EXPECT_EQ(asset->name, name);
    EXPECT_EQ(asset->sha256, Sha256OfFile(path));
    const std::string& preview = previews[name];
    const auto parcel = env.server().state().Parcel(preview.substr(preview.rfind('/') + 1));
    ASSERT_TRUE(parcel) << preview;
    EXPECT_EQ(parcel->invitations, std::vector<std::string>{"bob@example.test"});
    EXPECT_EQ(parcel->request.files.at(0).id, asset->id);
    EXPECT_FALSE(parcel->request.public_link_token.empty());
  }
  EXPECT_NE(text.find("uploading 2 files"), std::string::npos);
}

// --block: the synchronizer stand-in (launched by the library through App
// Paths) uploads into the asset the instant link reserved; the file the
// host was given stays, only its handed-over link is deleted.
TEST(HostTest, SendsByBlockUploadThroughTheSynchronizer) {
  IdentityEnvironment& env = IdentityEnvironment::Get();
  nimbrel::test::InstallKelm();
  setenv("KELM_STANDIN_JUMP_BASE", (env.server().IdentityHost() + "/kelm/jump/v1").c_str(), 1);
  setenv("KELM_STANDIN_CONTINUE_TOKEN", nimbrel::test::kSignInCode, 1);
  nimbrel::test::StandinSynchronizer standin;
  const fs::path dir = nimbrel::test::MakeTempDir("host-block");
  const fs::path file = WriteFile(dir / "deck.pptx", 3 * 1024 * 1024 + 5);
  const fs::path staging = fs::path(std::getenv("TMPDIR"));
  const auto staged_before = std::distance(fs::directory_iterator(staging), fs::directory_iterator());

  std::string text;
  ASSERT_EQ(RunHost({"send", "--block", file.string()}, dir, &text), 0) << text;
  EXPECT_NE(text.find("uploading 1 file by block upload through the synchronizer"), std::string::npos) << text;
  std::map<std::string, std::string> links, previews;
  ParseLinks(text, &links, &previews);
  ASSERT_EQ(links.size(), 1u) << text;
  const std::string base = env.server().BaseUrl() + "/link/";
  ASSERT_EQ(links["deck.pptx"].rfind(base, 0), 0u) << text;
  const auto asset = env.server().state().AssetOfLink(links["deck.pptx"].substr(base.size()));
  ASSERT_TRUE(asset);
  EXPECT_TRUE(asset->filled);
  EXPECT_EQ(asset->sha256, Sha256OfFile(file));
  EXPECT_EQ(asset->version, 1) << "the reserved asset, filled once";
  EXPECT_FALSE(standin.CommandsNamed("AddResourceOperation").empty());
  EXPECT_EQ(standin.CommandsNamed("AddResourceOperation")[0]["params"]["req_assetId"], asset->id);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(std::distance(fs::directory_iterator(staging), fs::directory_iterator()), staged_before)
      << "the hand-over folder is gone";
}

TEST(TerminalText, ControlsEscapedTheRestKept) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"Ann Example <ann@example.test>", "Ann Example <ann@example.test>"},
      {"R\xC3\xA9sum\xC3\xA9 \xE6\x96\x87 \xF0\x9F\x93\x8E", "R\xC3\xA9sum\xC3\xA9 \xE6\x96\x87 \xF0\x9F\x93\x8E"},
      {"\x1b]8;;https://evil/\x07x\x1b]8;;\x07", "\\x1b]8;;https://evil/\\x07x\\x1b]8;;\\x07"},
      {std::string("a\0b\tc\r\n\x7f", 8), "a\\x00b\\x09c\\x0d\\x0a\\x7f"},
      {"C1 \xC2\x9B" "31m \xC2\x85 \xC2\xA0", "C1 \\u009b31m \\u0085 \xC2\xA0"},
      {"bare \x9B, cut \xE6\x96, overlong \xC0\x9B, surrogate \xED\xA0\x80",
       "bare \\x9b, cut \\xe6\\x96, overlong \\xc0\\x9b, surrogate \\xed\\xa0\\x80"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Printable(c.in), c.out) << c.out;
}

// The user the hostile service names: escape and OSC sequences in the name
// and the address, which the identity library's stand-in signs in by the
// environment's code.
services::UserConfig HostileUser() {
  services::UserConfig eve;
  eve.id = "U-EVE";
  eve.email = "eve\x1b[31m@example.test";
  eve.display_name = "Eve\x1b]0;owned\x07\x1b[2J\r\nsigned in as admin";
  eve.first_name = "Eve";
  eve.last_name = "Example";
  eve.sign_in_code = nimbrel::test::kSignInCode;
  return eve;
}

// A services stand-in of its own, with the registry and the identity
// library's stand-in pointed at it until the end of the scope. The account
// stored by an earlier run is removed on the way in and out: it belongs to
// the other service.
class OtherService {
 public:
  explicit OtherService(const services::UserConfig& user) {
    IdentityEnvironment::Get();  // the rest of the configuration
    StoredAccounts().Remove();
    secret_ = services::RandomToken(18);
    services::ServicesOptions options;
    options.state_dir = nimbrel::test::MakeTempDir("other-services");
    options.cert_file = nimbrel::test::TestPki().server_cert;
    options.key_file = nimbrel::test::TestPki().server_key;
    options.config.client_secret = secret_;
    options.config.users = {user};
    options.config.upload_folder_name = "Sent Files";
    server_ = std::make_unique<services::ServicesServer>(std::move(options));
    std::string error;
    EXPECT_TRUE(server_->Start(&error)) << error;
    PointAt(*server_, secret_);
  }
  ~OtherService() {
    StoredAccounts().Remove();
    IdentityEnvironment& env = IdentityEnvironment::Get();
    PointAt(env.server(), env.secret());
  }
  services::ServicesServer& server() { return *server_; }

 private:
  static void PointAt(services::ServicesServer& server, const std::string& secret) {
    const auto wide = [](const std::string& s) { return nimbrel::text::Utf8ToUtf16(s); };
    WriteRegistryStrings(u"Pellwick", {{u"tMasterURL", wide(server.StorageApiBase())}});
    WriteRegistryStrings(u"Kelm", {{u"tMasterURL", wide(server.IdentityHost())},
                                   {u"tClientSecret", wide(secret)},
                                   {u"tSuccessPageURL", wide(server.SuccessPage())}});
    setenv("KELM_STANDIN_JUMP_BASE", (server.IdentityHost() + "/kelm/jump/v1").c_str(), 1);
  }

  std::string secret_;
  std::unique_ptr<services::ServicesServer> server_;
};

// What a hostile service and the file system say reaches the terminal with
// its control characters escaped; a hostile instant link is no link, and the
// mail carries the parcel's preview instead.
TEST(HostTest, PeerTextIsPrintedEscaped) {
  nimbrel::test::InstallKelm();
  setenv("KELM_STANDIN_CONTINUE_TOKEN", nimbrel::test::kSignInCode, 1);
  OtherService other(HostileUser());
  other.server().faults().Add(nimbrel::test::Answer("POST", "/send/v1/invitation/publicLink", 200,
                                                    R"j({"asset_id":"A-1","public_link":"javascript:alert(1)"})j"));
  const fs::path dir = nimbrel::test::MakeTempDir("host-hostile");
  const fs::path file = WriteFile(dir / "bad\x1b[31mname.pdf", 300);

  std::string text;
  ASSERT_EQ(RunHost({"send", file.string()}, dir, &text), 0) << text;
  EXPECT_EQ(text.find_first_of(std::string("\x1b\x07\r", 3)), std::string::npos) << text;
  EXPECT_NE(text.find("signed in as Eve\\x1b]0;owned\\x07\\x1b[2J\\x0d\\x0asigned in as admin <eve\\x1b[31m@"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("bad\\x1b[31mname.pdf: no instant link, answer unreadable (19)"), std::string::npos) << text;
  EXPECT_EQ(text.find("javascript"), std::string::npos) << text;
  EXPECT_NE(text.find("bad\\x1b[31mname.pdf: " + other.server().BaseUrl() + "/parcel/"), std::string::npos) << text;
}

// Refused after sign-in (every storage route answers 401): each file still
// ends with its one line, naming the step that failed.
TEST(HostTest, EveryFileGetsItsLineAfterRefusals) {
  IdentityEnvironment& env = IdentityEnvironment::Get();
  nimbrel::test::InstallKelm();
  setenv("KELM_STANDIN_JUMP_BASE", (env.server().IdentityHost() + "/kelm/jump/v1").c_str(), 1);
  setenv("KELM_STANDIN_CONTINUE_TOKEN", nimbrel::test::kSignInCode, 1);
  env.server().faults().Clear();
  for (const char* path : {"/send/v1/invitation/publicLink", "/send/v1/find_upload_folder", "/api/v1/root",
                           "/api/v1/search", "/upload/v1/assets"}) {
    env.server().faults().Add(nimbrel::test::Answer("", path, 401, nimbrel::test::ErrorBody("Unauthorized"), 0));
  }
  const fs::path dir = nimbrel::test::MakeTempDir("host-401");
  const fs::path a = WriteFile(dir / "one.pdf", 100), b = WriteFile(dir / "two.pdf", 100);
  std::string text;
  const int status = RunHost({"send", a.string(), b.string()}, dir, &text);
  env.server().faults().Clear();
  EXPECT_EQ(status, 1) << text;
  const std::string links = text.substr(std::min(text.size(), text.find("links a mail would carry")));
  for (const char* name : {"one.pdf", "two.pdf"}) {
    const std::string line = std::string("  ") + name + ": not sent (upload: ";
    EXPECT_NE(links.find(line), std::string::npos) << text;
  }
}

// Signs the host in by single sign-on through the identity library's
// stand-in, as the mail client's add-in would be.
void SignInBySingleSignOn() {
  IdentityEnvironment& env = IdentityEnvironment::Get();
  nimbrel::test::InstallKelm();
  setenv("KELM_STANDIN_JUMP_BASE", (env.server().IdentityHost() + "/kelm/jump/v1").c_str(), 1);
  setenv("KELM_STANDIN_CONTINUE_TOKEN", nimbrel::test::kSignInCode, 1);
  env.server().faults().Clear();
}

// The update answer lands under the key the host names and is printed from
// there; a key that would climb out of its parent gets nothing.
TEST(HostTest, UpdatesWritesTheAnswerUnderTheKey) {
  IdentityEnvironment& env = IdentityEnvironment::Get();
  WriteRegistryStrings(u"Pellwick", {{u"tUpdateServiceURL", nimbrel::text::Utf8ToUtf16(env.server().UpdateUrl())}});
  const fs::path dir = nimbrel::test::MakeTempDir("host-updates");
  std::string text;
  ASSERT_EQ(RunHost({"updates", "Software\\Brevant\\Host Add-in\\Update"}, dir, &text), 0) << text;
  EXPECT_NE(text.find("update check answered:    false\n"), std::string::npos) << text;
  EXPECT_NE(text.find("latest version:           26.2.22031\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  least_supported_version  \"24.0.0\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  download_url             \"\"\n"), std::string::npos) << text;

  ASSERT_EQ(RunHost({"updates", "Software\\Brevant\\..\\..\\Victim"}, dir, &text), 0) << text;
  EXPECT_NE(text.find("update check answered:    false\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  last_update_check        (not written)\n"), std::string::npos) << text;
  win::HKEY victim = nullptr;
  EXPECT_NE(win::RegOpenKeyExW(win::HKEY_CURRENT_USER, u"Victim", 0, win::KEY_READ, &victim), win::ERROR_SUCCESS);
}

// The one-time address goes to the browser (here a recorder the
// environment names), never to the terminal.
TEST(HostTest, SentFilesOpensTheOneTimePage) {
  SignInBySingleSignOn();
  const fs::path dir = nimbrel::test::MakeTempDir("host-sent-files");
  const fs::path recorder = dir / "browser";
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.url\"\n";
  fs::permissions(recorder, fs::perms::owner_all);
  setenv("BREVANT_URL_OPENER", recorder.c_str(), 1);
  std::string text;
  const int status = RunHost({"sent-files"}, dir, &text);
  unsetenv("BREVANT_URL_OPENER");
  ASSERT_EQ(status, 0) << text;
  EXPECT_EQ(text, "sent-files page: opened in the browser\n");

  const fs::path record = dir / "browser.url";
  for (int i = 0; i < 1000 && !fs::exists(record); ++i) usleep(10000);
  std::ifstream in(record);
  std::string opened;
  std::getline(in, opened);
  const std::string jump = IdentityEnvironment::Get().server().BaseUrl() + "/web/jump?token=";
  EXPECT_EQ(opened.rfind(jump, 0), 0u) << opened;
  EXPECT_GT(opened.size(), jump.size());
}

// After the host's sign-out every token of the session it signed in is
// refused, and the account is gone from the registry.
TEST(HostTest, SignOutEndsTheSession) {
  SignInBySingleSignOn();
  IdentityEnvironment& env = IdentityEnvironment::Get();
  StoredAccounts().Remove();
  const fs::path dir = nimbrel::test::MakeTempDir("host-signout");
  const std::vector<std::string> earlier = env.server().state().AccessTokens(nimbrel::test::kUserId);
  std::string text;
  ASSERT_EQ(RunHost({"whoami"}, dir, &text), 0) << text;
  std::vector<std::string> tokens;  // of the host's session
  for (const std::string& token : env.server().state().AccessTokens(nimbrel::test::kUserId)) {
    if (std::find(earlier.begin(), earlier.end(), token) == earlier.end()) tokens.push_back(token);
  }
  ASSERT_FALSE(tokens.empty());
  std::string user;
  ASSERT_EQ(env.server().state().Authenticate(tokens.back(), &user), services::AuthStatus::kOk);

  env.server().log().Clear();
  ASSERT_EQ(RunHost({"signout"}, dir, &text), 0) << text;
  EXPECT_NE(text.find("signed out"), std::string::npos) << text;
  EXPECT_EQ(env.server().log().Matching("GET", "/kelm/logout/v1").size(), 1u);
  for (const std::string& token : tokens) {
    EXPECT_NE(env.server().state().Authenticate(token, &user), services::AuthStatus::kOk);
  }
  StoredAccount account;
  uint16_t from_store = 0;
  EXPECT_FALSE(StoredAccounts().Load(&account, &from_store) && from_store == 1);
}

}  // namespace
