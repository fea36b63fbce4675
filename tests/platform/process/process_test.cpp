/*
 * Checks the process functions against real children: nearly every test starts the probe program
 * through CreateProcessW and judges it by exit code, by handle state or by a report it leaves in a
 * file. The report's path travels in NIMBREL_PROBE_OUT, which is set in this process and inherited
 * by the child; Parse then turns the file back into arguments and descriptors. A refused call is
 * followed at once by GetLastError, since a later call may overwrite the code. Children told to
 * sleep ten seconds must be terminated and waited for by the test that started them.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/CommandLine.h"
#include "platform/process/toolhelp.h"
#include "platform/text/utf.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace win;
using nimbrel::text::Utf16ToUtf8;
using nimbrel::text::Utf8ToUtf16;

std::string Probe() { return (nimbrel::test::BuildBinDir() / "nimbrel_process_probe").string(); }

// Arguments in the order the child received them, its own path first, and the descriptors it had
// open.
struct Report {
  std::vector<std::string> args;
  std::vector<int> fds;
};

// The byte count before each argument lets its text hold colons or line ends. For "arg 3:a b\n" at
// 0 the colon is at 5, the text is the three bytes from 6, and the next record starts at 5 + 1 + 3
// + 1 = 10.
Report Parse(const std::string& text) {
  Report r;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 4, "arg ") == 0) {
      size_t colon = text.find(':', i);
      size_t len = std::stoul(text.substr(i + 4, colon - i - 4));
      r.args.push_back(text.substr(colon + 1, len));
      i = colon + 1 + len + 1;
    } else {
      // Whatever is not an "arg " record is read as "fd <n>"; a number that does not parse makes
      // stoi throw and fails the test.
      size_t nl = text.find('\n', i);
      r.fds.push_back(std::stoi(text.substr(i + 3, nl - i - 3)));
      i = nl + 1;
    }
  }
  return r;
}

// Starts `command_line`, waits for the child and answers its exit code.
uint32_t RunToEnd(const std::u16string& command_line, uint32_t* pid = nullptr, uint32_t flags = 0) {
  // CreateProcessW takes a pointer to writable text, so it gets a copy and the caller's string
  // stays as it was.
  std::u16string writable = command_line;
  STARTUPINFOW si{sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, false, flags, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    // No probe exit code can equal this value, because a process exit status holds only 0 to 255.
    return ~0u;
  }
  // A child that hangs fails the test after ten seconds instead of blocking the run. The thread
  // handle must be signalled by then too, so its wait gets no time at all.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
  uint32_t code = ~0u;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  // Only the number is handed out. Both handles are closed below, so the caller can use it for
  // lookups in /proc but not for waiting.
  if (pid != nullptr) *pid = pi.dwProcessId;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

// The program path is quoted here, but `arguments` is appended as it stands, so callers do their
// own quoting and can test odd forms. If no report was written the stream yields nothing and the
// result is an empty Report.
Report RunProbe(const std::u16string& arguments) {
  std::string out = (nimbrel::test::MakeTempDir("probe") / "report").string();
  setenv("NIMBREL_PROBE_OUT", out.c_str(), 1);
  EXPECT_EQ(RunToEnd(u"\"" + Utf8ToUtf16(Probe()) + u"\" " + arguments), 0u);
  std::ifstream in(out, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return Parse(text.str());
}

// True once /proc no longer holds the pid (reaped) or holds another
// process; a zombie child of ours counts as still there.
bool Gone(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name sits in parentheses and may itself hold spaces or a ')', so the fields are
  // counted from the last one. "42 (a b) S 7" leaves "S 7": the state, then the parent 7.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string state;
  long ppid = 0;
  fields >> state >> ppid;
  // A pid that was given to a stranger has another parent and counts as gone.
  return ppid != getpid();
}

// Looks every 10 ms and once more after the last sleep, so a child that ends during that sleep is
// still noticed. Only the sleeps are counted, so the real time can be somewhat longer than `ms`.
bool GoneWithin(uint32_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (Gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Gone(pid);
}

// After the program name, 2n backslashes before a quote give n and the quote groups; 2n+1 give n
// and a literal quote, so a\\\"b becomes a\"b. A doubled quote inside a group is one literal
// quote. In the program name backslashes mean nothing: in "/p\"q\x" y the second quote closes the
// group and the third opens it again, so the blank and the y belong to the name.
TEST(Process, CommandLineSplitsAsTheWindowsRuntime) {
  struct Case {
    std::u16string line;
    std::vector<std::string> words;
  } cases[] = {
      {u"", {}},
      {u"   ", {}},
      {u"/bin/x", {"/bin/x"}},
      {u"  /bin/x  a  ", {"/bin/x", "a"}},
      {u"\"/p q/x\" -c", {"/p q/x", "-c"}},
      {u"\"/p\\\"q\\x\" y", {"/p\\q\\x y"}},  // program name: quotes only group
      {u"x \"a b\"\tc", {"x", "a b", "c"}},
      {u"x a\\\\b", {"x", "a\\\\b"}},  // backslashes not before a quote stay
      {u"x a\\\"b", {"x", "a\"b"}},
      {u"x a\\\\\"b c\"", {"x", "a\\b c"}},
      {u"x a\\\\\\\"b", {"x", "a\\\"b"}},
      {u"x \"a\\\\\"", {"x", "a\\"}},
      {u"x \"\" \"\"", {"x", "", ""}},
      {u"x a\"b c\"d", {"x", "ab cd"}},
      {u"x \"a\"\"b\"", {"x", "a\"b"}},
      {u"x \"unterminated  group", {"x", "unterminated  group"}},
      {u"x \u00E9\u20AC", {"x", "\xC3\xA9\xE2\x82\xAC"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& w : nimbrel::platform::SplitCommandLine(c.line)) got.push_back(Utf16ToUtf8(w));
    EXPECT_EQ(got, c.words) << Utf16ToUtf8(c.line);
  }
}

TEST(Process, ChildSeesTheArgumentsAndOnlyDescriptorsZeroToTwo) {
  // A descriptor without close-on-exec must not reach the child.
  int leaky = open("/dev/null", O_RDONLY);
  // A lower number would be a standard descriptor, which the child may hold, and the test would
  // prove nothing.
  ASSERT_GE(leaky, 3);
  // The last word, "f ""g""", opens a group, turns each doubled quote into one quote and closes
  // with the final one, giving f "g".
  Report r = RunProbe(u"\"a b\" c\\\"d \"e\\\\\" \"\" \"f \"\"g\"\"\"");
  close(leaky);
  std::vector<std::string> expected = {Probe(), "a b", "c\"d", "e\\", "", "f \"g\""};
  EXPECT_EQ(r.args, expected);
  // The probe leaves out the descriptor it lists the directory with, so these three are the whole
  // list.
  EXPECT_EQ(r.fds, (std::vector<int>{0, 1, 2}));
}

// A detached child (the synchronizer) never holds the starter's terminal or
// output pipe: its 0-2 are /dev/null; otherwise it shares them.
TEST(Process, DetachedChildHasNoStandardDescriptorsOfItsStarter) {
  const std::string out = (nimbrel::test::MakeTempDir("probe") / "report").string();
  setenv("NIMBREL_PROBE_OUT", out.c_str(), 1);
  // Both runs can use one path because the probe renames a finished file over the old report.
  auto stdio_of_child = [&](uint32_t flags) {
    EXPECT_EQ(RunToEnd(u"\"" + Utf8ToUtf16(Probe()) + u"\" stdio", nullptr, flags), 0u);
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  EXPECT_EQ(stdio_of_child(DETACHED_PROCESS), (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
  // Standard output may be a terminal, pipe or file depending on how the tests are run, so the
  // expected name is read from this process.
  const std::string own_stdout = std::filesystem::read_symlink("/proc/self/fd/1").string();
  const std::vector<std::string> shared = stdio_of_child(0);
  // Must stop the test here, as the next line indexes the list.
  ASSERT_EQ(shared.size(), 3u);
  EXPECT_EQ(shared[1], own_stdout);
}

// Names that are relative, missing or empty are not found; a folder or a file without the execute
// bit is denied; an executable file that is no program has a bad format.
TEST(Process, OnlyAnAbsoluteExistingProgramStarts) {
  std::string probe = Probe();
  std::string dir = probe.substr(0, probe.rfind('/'));
  // The folder is not changed back, so later tests in the same run start from here.
  ASSERT_EQ(chdir(dir.c_str()), 0);  // a search of the current folder would find it
  std::string files = nimbrel::test::MakeTempDir("programs").string();
  // The text has no "#!" line. If a failed start fell back to a shell, the shell would create
  // "started", which is looked for after the loop.
  std::ofstream(files + "/text") << "echo started > " << files << "/started\n";
  std::ofstream(files + "/private") << "#!/bin/sh\n";
  chmod((files + "/text").c_str(), 0755);  // runnable, but no program: never handed to a shell
  chmod((files + "/private").c_str(), 0644);
  struct Case {
    const char16_t* application;
    std::u16string line;
    uint32_t error;
  } cases[] = {
      {nullptr, u"nimbrel_process_probe exit 0", ERROR_FILE_NOT_FOUND},
      {nullptr, u"./nimbrel_process_probe exit 0", ERROR_FILE_NOT_FOUND},
      {nullptr, u"/nonexistent/nimbrel_process_probe", ERROR_FILE_NOT_FOUND},
      {nullptr, u"\"\" x", ERROR_FILE_NOT_FOUND},
      {nullptr, u"", ERROR_FILE_NOT_FOUND},
      {u"nimbrel_process_probe", u"nimbrel_process_probe exit 0", ERROR_FILE_NOT_FOUND},
      {nullptr, Utf8ToUtf16(dir), ERROR_ACCESS_DENIED},
      {nullptr, Utf8ToUtf16(files + "/private"), ERROR_ACCESS_DENIED},
      {nullptr, Utf8ToUtf16(files + "/text"), ERROR_BAD_EXE_FORMAT},
  };
  for (const Case& c : cases) {
    // The cases are const, while the call wants writable text.
    std::u16string line = c.line;
    STARTUPINFOW si{sizeof(STARTUPINFOW)};
    PROCESS_INFORMATION pi{};
    EXPECT_FALSE(CreateProcessW(c.application, line.data(), nullptr, nullptr, false, 0, nullptr, nullptr, &si, &pi))
        << Utf16ToUtf8(c.line);
    EXPECT_EQ(GetLastError(), c.error) << Utf16ToUtf8(c.line);
  }
  EXPECT_FALSE(std::filesystem::exists(files + "/started"));
  // Options that are not offered.
  std::u16string line = u"\"" + Utf8ToUtf16(probe) + u"\" exit 0";
  STARTUPINFOW si{sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION pi{};
  // The program and its arguments are valid, so only the request to inherit handles can be the
  // cause.
  EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, true, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Inheritance is off again, which leaves the flag value as the only reason to refuse.
  EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, false, 0x10, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Process, ExitCodes) {
  // 255 is the largest code an exit status can carry; larger ones would lose their upper bits.
  for (uint32_t code : {0u, 3u, 255u}) {
    uint32_t pid = 0;
    EXPECT_EQ(RunToEnd(u"\"" + Utf8ToUtf16(Probe()) + u"\" exit " + Utf8ToUtf16(std::to_string(code)), &pid), code);
    EXPECT_TRUE(Gone(pid)) << "a waited child is reaped at once";
  }
}

TEST(Process, ClosedHandlesLeaveNoZombie) {
  std::u16string line = u"\"" + Utf8ToUtf16(Probe()) + u"\" sleep 50";
  STARTUPINFOW si{sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, false, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // This look has to come while the child is still in its 50 ms sleep.
  EXPECT_FALSE(Gone(pi.dwProcessId)) << "closing the handles does not end the child";
  // Nothing here waits for the child any more. A zombie would still name this process as parent
  // and keep Gone false, so the library has to reap it unasked.
  EXPECT_TRUE(GoneWithin(pi.dwProcessId, 5000));
}

TEST(Process, TerminateOpenAndAccessRights) {
  std::u16string line = u"\"" + Utf8ToUtf16(Probe()) + u"\" sleep 10000";
  STARTUPINFOW si{sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, false, 0, nullptr, nullptr, &si, &pi));
  uint32_t code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // A wait that runs out leaves the child running; the steps below depend on that.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20), WAIT_TIMEOUT);

  // A handle can do only what it was opened for. This one may read the exit code but neither wait
  // nor terminate.
  HANDLE query_only = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, pi.dwProcessId);
  ASSERT_NE(query_only, nullptr);
  EXPECT_EQ(WaitForSingleObject(query_only, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(TerminateProcess(query_only, 1));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A thread handle is the wrong kind of object, which is a different error from lacking a right.
  EXPECT_FALSE(GetExitCodeProcess(pi.hThread, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  HANDLE opened = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, false, pi.dwProcessId);
  ASSERT_NE(opened, nullptr);
  ASSERT_TRUE(TerminateProcess(opened, 77));
  // Termination need not be complete when TerminateProcess returns, so the second attempt has to
  // come after this wait.
  EXPECT_EQ(WaitForSingleObject(opened, 5000), WAIT_OBJECT_0);
  EXPECT_FALSE(TerminateProcess(opened, 1));  // already ended
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Every handle to the child shares its exit code.
  ASSERT_TRUE(GetExitCodeProcess(query_only, &code));
  EXPECT_EQ(code, 77u);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 77u);
  // The child is reaped although four handles to it are still open, so the exit code read above is
  // kept apart from the kernel's process entry.
  EXPECT_TRUE(Gone(pi.dwProcessId));
  for (HANDLE h : {query_only, opened, pi.hThread, pi.hProcess}) EXPECT_TRUE(CloseHandle(h));

  EXPECT_EQ(OpenProcess(SYNCHRONIZE, false, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, false, pi.dwProcessId), nullptr);  // reaped: no longer runs
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Process, SnapshotFindsTheProbeByItsExecutableName) {
  std::u16string line = u"\"" + Utf8ToUtf16(Probe()) + u"\" sleep 10000";
  STARTUPINFOW si{sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, false, 0, nullptr, nullptr, &si, &pi));

  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry{};
  // dwSize is still zero; the caller must set it before the first call, or the structure is
  // refused.
  EXPECT_FALSE(Process32FirstW(snapshot, &entry));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  entry.dwSize = sizeof entry;
  int found = 0, own = 0;
  for (bool more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    std::u16string name = entry.szExeFile;
    // The pid is compared as well, so another running probe is not counted, and a count of exactly
    // one also rules out duplicates.
    if (name == u"nimbrel_process_probe" && entry.th32ProcessID == pi.dwProcessId) ++found;
    if (name == u"platform_process_test" && entry.th32ProcessID == GetCurrentProcessId()) ++own;
  }
  // The loop stops on any false result; this code tells the end of the list from a failure.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(own, 1);
  // A snapshot handle can be closed but not waited on.
  EXPECT_EQ(WaitForSingleObject(snapshot, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(snapshot));
  // Failure here is INVALID_HANDLE_VALUE, not null as with OpenProcess.
  EXPECT_EQ(CreateToolhelp32Snapshot(0x8, 0), INVALID_HANDLE_VALUE);

  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST(Process, ImageNameOfAProcess) {
  std::u16string line = u"\"" + Utf8ToUtf16(Probe()) + u"\" sleep 10000";
  STARTUPINFOW si{sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, false, 0, nullptr, nullptr, &si, &pi));
  // The name is compared with links resolved, since the build folder may be reached through one.
  const std::u16string probe = Utf8ToUtf16(std::filesystem::canonical(Probe()).string());

  HANDLE opened = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, pi.dwProcessId);
  char16_t name[4096];
  // Goes in as the room in char16_t units, NUL included, and comes back as the length without the
  // NUL.
  uint32_t size = 4096;
  ASSERT_TRUE(QueryFullProcessImageNameW(opened, 0, name, &size));
  EXPECT_EQ(std::u16string(name), probe);
  EXPECT_EQ(size, probe.size());
  // A path of 20 units needs room for 21. The failed call leaves the size untouched.
  size = static_cast<uint32_t>(probe.size());  // no room for the NUL
  EXPECT_FALSE(QueryFullProcessImageNameW(opened, 0, name, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, probe.size());
  size = 4096;
  EXPECT_FALSE(QueryFullProcessImageNameW(opened, 1, name, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The right to wait does not include the right to ask for the name.
  HANDLE wait_only = OpenProcess(SYNCHRONIZE, false, pi.dwProcessId);
  EXPECT_FALSE(QueryFullProcessImageNameW(wait_only, 0, name, &size));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  TerminateProcess(pi.hProcess, 0);
  // The query below is about an ended process, so the end must be certain first.
  WaitForSingleObject(pi.hProcess, 5000);
  EXPECT_FALSE(QueryFullProcessImageNameW(opened, 0, name, &size)) << "an ended process's program is not known";
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  for (HANDLE h : {opened, wait_only, pi.hThread, pi.hProcess}) CloseHandle(h);
}

TEST(Process, SpawnFaultHook) {
  // The hook is asked by call name: a nonzero answer becomes that call's error, and 0 lets it go
  // ahead.
  win::testing::SetProcessFaultHook(
      [](std::string_view call) { return call == "CreateProcessW" ? ERROR_NOT_ENOUGH_MEMORY : 0; });
  std::u16string line = u"\"" + Utf8ToUtf16(Probe()) + u"\" exit 0";
  STARTUPINFOW si{sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION pi{};
  EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, false, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  // The hook outlives the test unless it is emptied, and every later start would fail. The run
  // below shows that starting works again.
  win::testing::SetProcessFaultHook({});
  EXPECT_EQ(RunToEnd(line), 0u);
}

}  // namespace
