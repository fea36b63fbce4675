// The demo's journey through the host program: nimbrel-host, a process of
// its own, loads the library and sends files as links against the services
// stand-in of this test, signing in by single sign-on through the installed
// identity-library stand-in. The links it prints must open the bytes sent.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/COrviaSendService.h"
#include "standins/services/Sha256.h"
#include "tests/identity/common/IdentityEnvironment.h"
#include "tests/support/TestEnvironment.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nimbrel::test::IdentityEnvironment;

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
  const fs::path out = dir / "host.out";
  const int status = RunProgram({(nimbrel::test::BuildBinDir() / "nimbrel-host").string(), "send", "--to",
                          "bob@example.test", files.at("Brief.pdf").string(), files.at("survey.zip").string()},
                         out);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  ASSERT_EQ(status, 0) << text.str();

  // "  NAME: LINK" and "  ...  preview URL" under the last heading.
  std::istringstream lines(text.str());
  std::string line;
  bool in_links = false;
  std::map<std::string, std::string> links, previews;
  std::string last;
  while (std::getline(lines, line)) {
    if (line == "links a mail would carry") {
      in_links = true;
      continue;
    }
    if (!in_links) continue;
    const size_t preview = line.find("preview https://");
    if (preview != std::string::npos) {
      previews[last] = line.substr(preview + 8);
      continue;
    }
    const size_t colon = line.find(": https://");
    ASSERT_NE(colon, std::string::npos) << line;
    last = line.substr(2, colon - 2);
    links[last] = line.substr(colon + 2);
  }
  ASSERT_EQ(links.size(), 2u) << text.str();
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
  EXPECT_NE(text.str().find("uploading 2 files"), std::string::npos);
}

}  // namespace
