// nimbrel-reg through the built binary, sharing this program's stores.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/platform/registry/RegistryTestHelpers.h"
#include "tests/support/TestEnvironment.h"

// RegProcess passes this on unchanged, so the tool sees the variables as they are set here when it
// starts.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace regtest;
using win::HKEY_CURRENT_USER;
using win::HKEY_LOCAL_MACHINE;

constexpr char kDone[] = "The operation completed successfully.\n";

// exit_code stays -1 when the tool could not be started or was ended by a signal, so it never
// looks like a real exit code.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as empty text.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A started nimbrel-reg, its output going to files.
class RegProcess {
 public:
  // The tool is running when the constructor returns, so two objects can run side by side; each
  // writes to its own folder.
  explicit RegProcess(const std::vector<std::string>& args) : dir_(nimbrel::test::MakeTempDir("cli")) {
    const std::string bin = (nimbrel::test::BuildBinDir() / "nimbrel-reg").string();
    std::vector<std::string> all{bin};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `all`, which must not change or go away before the
    // spawn.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input ends at once, so a tool that asked a question would not hang the test.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // With files instead of pipes the tool cannot block on output that nobody reads yet.
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn returns its error and may leave the pid unspecified, so -1 marks that there is
    // nothing to wait for.
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  // Call it once: the child is reaped here, and a second call would report -1. The output is read
  // only after the exit, when it is complete.
  Outcome Wait() {
    Outcome o;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
    o.out = ReadFile(dir_ / "out");
    o.err = ReadFile(dir_ / "err");
    return o;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

Outcome Reg(const std::vector<std::string>& args) { return RegProcess(args).Wait(); }

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // This process reads the machine hive as a user would: read-only.
    unsetenv("BREVANT_MACHINE_REGISTRY_WRITABLE");
    win::testing::ResetRegistryForTests();
    // Gives every test a user hive without this key. The result is ignored because the key is
    // often absent.
    win::RegDeleteTreeW(HKEY_CURRENT_USER, u"Cli");
  }
};

// Without /t the type is REG_SZ, and without /v the unnamed value is set. Switches and type names
// are accepted in either case, as /V and reg_qword show.
TEST_F(Cli, AddsAndQueriesEveryType) {
  const struct {
    std::vector<std::string> args;
    const char16_t* name;
    Value stored;
  } cases[] = {
      {{"/v", "Text", "/d", "h\xc3\xa9llo w\xc3\xb6rld"}, u"Text", {win::REG_SZ, Sz(u"h\u00e9llo w\u00f6rld")}},
      {{"/v", "N", "/t", "REG_DWORD", "/d", "0x1f"}, u"N", {win::REG_DWORD, Le(0x1f, 4)}},
      {{"/v", "Big", "/t", "reg_qword", "/d", "12345678901234"}, u"Big", {win::REG_QWORD, Le(12345678901234, 8)}},
      {{"/V", "Bin", "/T", "REG_BINARY", "/D", "0a0BfF"}, u"Bin", {win::REG_BINARY, {0x0a, 0x0b, 0xff}}},
      {{"/d", "def"}, u"", {win::REG_SZ, Sz(u"def")}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"add", "HKCU\\Cli"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = Reg(args);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, kDone);
    Value v;
    // Read back through the library in this process, so the check does not depend on the tool's
    // own query.
    ASSERT_EQ(Get(HKEY_CURRENT_USER, u"Cli", c.name, &v), 0);
    EXPECT_EQ(v, c.stored);
  }
  ASSERT_EQ(Reg({"add", "HKEY_CURRENT_USER\\Cli\\Sub"}).exit_code, 0);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Cli\\Sub"));

  Outcome one = Reg({"query", "HKCU\\cli", "/v", "n"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  // The key and value are shown as typed in the query, "cli" and "n", although they are stored as
  // "Cli" and "N".
  EXPECT_EQ(one.out, "\nHKEY_CURRENT_USER\\cli\n    n    REG_DWORD    0x1f\n\n");

  Outcome all = Reg({"query", "HKCU\\Cli"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  // Values come sorted by name, the unnamed one first, not in the order they were added. Binary
  // data is shown in capitals however it was typed, and a subkey appears by path alone.
  EXPECT_EQ(all.out,
            "\nHKEY_CURRENT_USER\\Cli\n"
            "    (Default)    REG_SZ    def\n"
            "    Big    REG_QWORD    0xb3a73ce2ff2\n"
            "    Bin    REG_BINARY    0A0BFF\n"
            "    N    REG_DWORD    0x1f\n"
            "    Text    REG_SZ    h\xc3\xa9llo w\xc3\xb6rld\n"
            "\n"
            "HKEY_CURRENT_USER\\Cli\\Sub\n"
            "\n");
}

TEST_F(Cli, OverwriteAndDeleteNeedForce) {
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Cli\\Sub", u"v", win::REG_SZ, Sz(u"old")), 0);
  // "V" has to match the stored "v", so this is an overwrite and is refused without /f.
  Outcome o = Reg({"add", "HKCU\\Cli\\Sub", "/v", "V", "/d", "new"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("/f"), std::string::npos) << o.err;
  Value v;
  ASSERT_EQ(Get(HKEY_CURRENT_USER, u"Cli\\Sub", u"v", &v), 0);
  EXPECT_EQ(v.data, Sz(u"old"));
  ASSERT_EQ(Reg({"add", "HKCU\\Cli\\Sub", "/v", "V", "/d", "new", "/f"}).exit_code, 0);
  ASSERT_EQ(Get(HKEY_CURRENT_USER, u"Cli\\Sub", u"v", &v), 0);
  EXPECT_EQ(v.data, Sz(u"new"));

  EXPECT_EQ(Reg({"delete", "HKCU\\Cli\\Sub", "/v", "v"}).exit_code, 1);
  EXPECT_EQ(Reg({"delete", "HKCU\\Cli", "/v", "v", "/f"}).exit_code, 1);  // not in that key
  // Success here also proves that the refused attempts above left the value in place.
  ASSERT_EQ(Reg({"delete", "HKCU\\Cli\\Sub", "/v", "v", "/f"}).exit_code, 0);
  // 2 is ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(Get(HKEY_CURRENT_USER, u"Cli\\Sub", u"v", &v), 2);

  // A nested key makes sure that deleting takes the whole subtree, and that a refusal spares all
  // of it.
  ASSERT_EQ(Put(HKEY_CURRENT_USER, u"Cli\\Sub\\Deeper", u"v", win::REG_SZ, Sz(u"x")), 0);
  EXPECT_EQ(Reg({"delete", "HKCU\\Cli\\Sub"}).exit_code, 1);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Cli\\Sub\\Deeper"));
  ASSERT_EQ(Reg({"delete", "HKCU\\Cli\\Sub", "/f"}).exit_code, 0);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Cli\\Sub"));
  // /f skips the question but does not make a missing key a success.
  o = Reg({"delete", "HKCU\\Cli\\Sub", "/f"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("unable to find"), std::string::npos) << o.err;
}

TEST_F(Cli, ImportsAndExportsFiles) {
  const fs::path dir = nimbrel::test::MakeTempDir("clifiles");
  {
    // The inner scope closes the stream, so the file is fully written before the tool opens it.
    std::ofstream f(dir / "in.reg", std::ios::binary);
    f << "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Cli\\Imported]\n\"t\"=\"x\"\n"
         "\"q\"=hex(b):01,00,00,00,00,00,00,00\n";
  }
  Outcome o = Reg({"import", (dir / "in.reg").string()});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  Value v;
  ASSERT_EQ(Get(HKEY_CURRENT_USER, u"Cli\\Imported", u"q", &v), 0);
  // hex(b) marks a REG_QWORD, written low byte first: 01 and seven zero bytes make 1.
  EXPECT_EQ(v, (Value{win::REG_QWORD, Le(1, 8)}));

  o = Reg({"export", "HKCU\\Cli", (dir / "out.reg").string()});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  // The key that has no values still gets its heading, and "q" precedes "t" although the import
  // had them the other way round.
  EXPECT_EQ(ReadFile(dir / "out.reg"),
            "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Cli]\n\n"
            "[HKEY_CURRENT_USER\\Cli\\Imported]\n\"q\"=hex(b):01,00,00,00,00,00,00,00\n\"t\"=\"x\"\n\n");

  {
    std::ofstream f(dir / "bad.reg", std::ios::binary);
    f << "Windows Registry Editor Version 5.00\n\"orphan\"=\"x\"\n";
  }
  o = Reg({"import", (dir / "bad.reg").string()});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("line 2"), std::string::npos) << o.err;
  EXPECT_EQ(Reg({"import", (dir / "missing.reg").string()}).exit_code, 1);
  EXPECT_EQ(Reg({"export", "HKCU\\Cli\\Missing", (dir / "x.reg").string()}).exit_code, 1);
}

TEST_F(Cli, RefusesBadArgumentsWithAMessage) {
  // Among these, 4294967296 is 2^32, one more than a REG_DWORD can hold, and "abc" fails both as a
  // decimal number and as binary data, where three digits do not make whole bytes. A root key
  // cannot be deleted even with /f.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", "HKCU\\Cli"},
      {"query"},
      {"query", "HKCR\\Cli"},
      {"query", "HKCU\\Cli\\Missing"},
      {"add", "HKCU\\Cli", "/v"},
      {"add", "HKCU\\Cli", "/v", "n", "/t", "REG_DWORD", "/d", "abc"},
      {"add", "HKCU\\Cli", "/v", "n", "/t", "REG_DWORD", "/d", "4294967296"},
      {"add", "HKCU\\Cli", "/v", "n", "/t", "REG_BINARY", "/d", "abc"},
      {"add", "HKCU\\Cli", "/v", "n", "/t", "REG_LINK", "/d", "x"},
      {"delete", "HKCU", "/f"},
      {"export", "HKCU\\Cli"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    Outcome o = Reg(args);
    EXPECT_EQ(o.exit_code, 1) << shown;
    // rfind from position 0 matches only at the start of the text.
    EXPECT_EQ(o.err.rfind("ERROR: ", 0), 0u) << shown << o.err;
    EXPECT_TRUE(o.out.empty()) << shown << o.out;
  }
  // The refused add commands must not have created the key before they noticed the bad argument.
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Cli"));
}

TEST_F(Cli, WritesTheMachineHiveThatThisProcessOnlyReads) {
  Outcome o = Reg({"add", "HKLM\\SOFTWARE\\Cli", "/v", "bFlag", "/t", "REG_DWORD", "/d", "5", "/f"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  Value v;
  ASSERT_EQ(Get(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Cli", u"bFlag", &v), 0);
  EXPECT_EQ(v.data, Le(5, 4));
  // 5 is ERROR_ACCESS_DENIED: SetUp took away this process's permission to write the machine hive,
  // while the tool can still write it.
  EXPECT_EQ(Put(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Cli", u"bFlag", win::REG_DWORD, Le(6, 4)), 5);
  // SetUp clears only the user hive, so this key is removed here, and through the tool because
  // this process may not.
  ASSERT_EQ(Reg({"delete", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Cli", "/f"}).exit_code, 0);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Cli"));
}

TEST_F(Cli, ParallelImportsLoseNothing) {
  constexpr int kValues = 200;
  const fs::path dir = nimbrel::test::MakeTempDir("parallel");
  for (const char* tag : {"a", "b"}) {
    std::ofstream f(dir / (std::string(tag) + ".reg"), std::ios::binary);
    f << "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Cli\\Parallel]\n";
    // The name counts in decimal and the data in hex, as the format wants: 31 gives
    // "a31"=dword:1f. Without the switch back to decimal the following names would be in hex.
    for (int i = 0; i < kValues; ++i) f << '"' << tag << i << "\"=dword:" << std::hex << i << std::dec << "\n";
  }
  // Both are started before either is waited for, so that their writes can overlap.
  RegProcess a({"import", (dir / "a.reg").string()});
  RegProcess b({"import", (dir / "b.reg").string()});
  Outcome ra = a.Wait();
  Outcome rb = b.Wait();
  ASSERT_EQ(ra.exit_code, 0) << ra.err;
  ASSERT_EQ(rb.exit_code, 0) << rb.err;
  // The key's own values are under the empty path; at() throws if the key was never made.
  const auto values = Take(HKEY_CURRENT_USER, u"Cli\\Parallel").at(u"");
  // The names differ by their letter, so all 400 values must be there; fewer means one import
  // undid the other's writes.
  ASSERT_EQ(values.size(), 2u * kValues);
  for (const char* tag : {"a", "b"}) {
    for (int i = 0; i < kValues; ++i) {
      auto it = values.find(nimbrel::text::Utf8ToUtf16(tag + std::to_string(i)));
      ASSERT_NE(it, values.end());
      EXPECT_EQ(it->second, (Value{win::REG_DWORD, Le(static_cast<uint64_t>(i), 4)}));
    }
  }
}

}  // namespace
