/*
 * Tests process start, file time conversion and the clock, the program's own path, and the
 * security descriptor for pipes. The process tests start a separate probe program and learn what
 * it saw from a report file, or follow its pid in /proc. The other tests call the functions
 * directly and compare the results with what the system itself reports or with fixed values.
 */
#include "runtime/base/KQProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe/pipe.h"
#include "platform/pipe/sddl.h"
#include "platform/text/utf.h"
#include "runtime/base/KQException.h"
#include "runtime/base/KQModulePath.h"
#include "runtime/base/KQSecurityUtilsWin.h"
#include "runtime/base/KQTime.h"
#include "tests/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::text::Utf16ToUtf8;

// The process tests' probe: writes "arg <n>:<text>" and "fd <n>" lines to
// $NIMBREL_PROBE_OUT, "exit N" ends with N.
std::string Probe() { return (nimbrel::test::BuildBinDir() / "nimbrel_process_probe").string(); }

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// Starts the probe with `arguments` and answers its report, which it writes
// on its own: nobody waits for the child.
std::string ProbeReport(const std::string& arguments) {
  // A new folder for each call, so the wait below cannot mistake an earlier report for this one.
  const fs::path out = nimbrel::test::MakeTempDir("probe") / "report";
  // Has to be set before the start, because the probe finds its output file through the
  // environment it is given.
  setenv("NIMBREL_PROBE_OUT", out.c_str(), 1);
  {
    KQProcess process(KQString((Quoted(Probe()) + " " + arguments).c_str()));
    if (!process.start()) {
      ADD_FAILURE() << "start failed: " << win::GetLastError();
      return "";
    }
  }
  // Polls for up to about ten seconds. If no report appears, the result is an empty string and the
  // callers' searches for expected lines fail.
  for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(KQProcess, ArgumentsFollowTheWindowsQuotingRules) {
  // The number in each report line is the argument's length. The escaped quote arrives as a plain
  // one, giving 3 for a"b, and the empty pair of quotes still counts as an argument of length 0.
  // Backslashes with no quote after them stay as they are, so the last argument has 6 characters.
  const std::string report = ProbeReport(R"("two words" plain a\"b "" tail\\)");
  EXPECT_NE(report.find("arg 9:two words\n"), std::string::npos) << report;
  EXPECT_NE(report.find("arg 5:plain\n"), std::string::npos);
  EXPECT_NE(report.find("arg 3:a\"b\n"), std::string::npos);
  EXPECT_NE(report.find("arg 0:\n"), std::string::npos);
  EXPECT_NE(report.find("arg 6:tail\\\\\n"), std::string::npos);
}

TEST(KQProcess, ChildInheritsNoDescriptorAboveTwo) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  const std::string report = ProbeReport("fds");
  // Closed only after the report is in, so the descriptor was open when the child started.
  close(leaked);
  // Shows that the probe did list its descriptors; without this, an empty report would pass the
  // checks below.
  EXPECT_NE(report.find("fd 0\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("fd " + std::to_string(leaked) + "\n"), std::string::npos) << report;
  // Walks through every "fd " entry; adding 3 skips that prefix so that atoi starts at the number.
  for (size_t at = report.find("fd "); at != std::string::npos; at = report.find("fd ", at + 1)) {
    EXPECT_LE(std::atoi(report.c_str() + at + 3), 2) << report;
  }
}

TEST(KQProcess, OnlyAnAbsoluteExistingProgramStarts) {
  struct Case {
    std::string line;
    uint32_t error;
  };
  // The bare names fail even though a shell would find sh in its search path, and an empty command
  // line gives the same error.
  const Case cases[] = {
      {Quoted("/nonexistent/folder/prog") + " -c", win::ERROR_FILE_NOT_FOUND},
      {"nimbrel_process_probe exit 0", win::ERROR_FILE_NOT_FOUND},  // never looked up in a search path
      {"sh -c true", win::ERROR_FILE_NOT_FOUND},
      {"", win::ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    KQProcess process(KQString(c.line.c_str()));
    EXPECT_FALSE(process.start());
    EXPECT_EQ(win::GetLastError(), c.error);
  }
}

TEST(KQProcess, EndedChildIsReapedThoughNobodyWaits) {
  uint32_t pid = 0;
  {
    KQProcess process(KQString((Quoted(Probe()) + " exit 3").c_str()));
    ASSERT_TRUE(process.start());
    ASSERT_NE(process.processInformation(), nullptr);
    // Copied out because the process information is gone once the block ends.
    pid = process.processInformation()->dwProcessId;
  }  // handles closed while the child may still run
  // An ended child that nobody has reaped keeps its /proc entry as a zombie, so the file becomes
  // unreadable only after reaping. The loop allows about five seconds for that.
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream in(stat);
    std::string line;
    gone = !std::getline(in, line);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "child " << pid << " left behind";
}

TEST(KQTime, FileTimeToMicroseconds) {
  struct Case {
    uint64_t file_time;
    int64_t micros;
  };
  // A file time counts 100 ns steps from 1601, and 116444736000000000 of them reach 1970. The
  // result is the distance from there divided by 10 and cut toward zero: 19 steps give 1, -5 give
  // 0 and -15 give -1. In the last row, subtracting the epoch first would leave the signed 64-bit
  // range.
  const Case cases[] = {
      {116444736000000000ULL, 0},
      {116444736000000010ULL, 1},
      {116444736000000019ULL, 1},
      {116444735999999995ULL, 0},  // -0.5 us truncates toward zero
      {116444735999999985ULL, -1},
      {0, -11644473600000000LL},
      {~0ULL, -11644473600000000LL},  // read as -1
      {0x8000000000000000ULL, -933981677285477580LL},  // the bottom of the range, no overflow
  };
  for (const Case& c : cases) {
    win::FILETIME ft = win::UInt64ToFileTime(c.file_time);
    EXPECT_EQ(KQTime::fileTimeToMicroseconds(&ft), c.micros) << c.file_time;
  }
  // Null answers -1, which is also a valid result for a time just before 1970, so the value alone
  // does not tell them apart.
  EXPECT_EQ(KQTime::fileTimeToMicroseconds(nullptr), -1);
}

TEST(KQTime, NowIsTheWallClock) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const int64_t seconds = KQTime::nowSeconds();
  const int64_t micros = KQTime::nowMicroseconds();
  // The clocks are read in the order before, seconds, micros, so each may only be equal or later.
  // The two seconds of slack allow for a slow machine.
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, before + 2);
  EXPECT_GE(micros / 1000000, seconds);
}

// Turns the thrown message into a return value, with an empty string for success, so that each
// case is a single comparison.
std::string ModuleFileNameError(char16_t* buffer, uint32_t size) {
  try {
    KQGetModuleFileName(buffer, size);
  } catch (const KQException& e) {
    return e.getMessage().getUtf8();
  }
  return "";
}

TEST(KQModulePath, FileNameAndItsFailures) {
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::u16string buffer(PATH_MAX, u'\0');
  EXPECT_EQ(ModuleFileNameError(buffer.data(), PATH_MAX), "");
  // c_str() makes the conversion stop at the first null; the whole buffer would bring its padding
  // along.
  EXPECT_EQ(Utf16ToUtf8(buffer.c_str()), exe);

  char16_t small[5];
  // The size includes the terminator: 5 units hold 4 characters of the path, and the message
  // quotes just those.
  EXPECT_EQ(ModuleFileNameError(small, 5), "File path too big " + exe.substr(0, 4));
  EXPECT_EQ(ModuleFileNameError(nullptr, 10), "Invalid Parameters.");
  EXPECT_EQ(ModuleFileNameError(small, 0), "Invalid Parameters.");
}

TEST(KQModulePath, DirectoryEndsWithASeparator) {
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  KQString folder = KQGetModuleDirectory();
  EXPECT_EQ(folder.encoding(), KQString::Utf16);
  // The + 1 keeps the slash, so "/a/b" would give "/a/".
  EXPECT_EQ(std::string(folder.getUtf8()), exe.substr(0, exe.rfind('/') + 1));
}

TEST(KQSecurityUtilsWin, PipeDescriptorGrantsTheUserAlone) {
  // Starts with values that differ from the expected ones, so each check below proves that the
  // field was filled in.
  win::SECURITY_ATTRIBUTES attributes{0, nullptr, true};
  void* descriptor = KQSecurityUtilsWin::createPipeSecurityAttributes(&attributes);
  ASSERT_NE(descriptor, nullptr);
  // Frees the descriptor when the test returns, also after a failed ASSERT. The attributes only
  // point to it, so it must live until the pipe has been created.
  KQSecurityUtilsWin::CLocalFreeGuard guard(descriptor);
  EXPECT_EQ(attributes.nLength, sizeof(win::SECURITY_ATTRIBUTES));
  EXPECT_FALSE(attributes.bInheritHandle);
  EXPECT_EQ(attributes.lpSecurityDescriptor, descriptor);

  nimbrel::platform::SecurityDescriptorContent content;
  ASSERT_TRUE(nimbrel::platform::ReadSecurityDescriptor(descriptor, &content));
  // A Unix user appears as S-1-22-1 followed by the uid, so uid 1000 becomes S-1-22-1-1000.
  const std::string user = "S-1-22-1-" + std::to_string(getuid());
  EXPECT_EQ(content.owner, user);
  // Exactly one entry means that nobody besides the user is granted access. The ASSERT also
  // protects the indexing that follows.
  ASSERT_EQ(content.dacl.size(), 1u);
  EXPECT_EQ(content.dacl[0].type, "A");
  EXPECT_EQ(content.dacl[0].sid, user);
  EXPECT_EQ(content.dacl[0].rights, win::GENERIC_READ | win::GENERIC_WRITE);
  ASSERT_EQ(content.sacl.size(), 1u);
  EXPECT_EQ(content.sacl[0].type, "ML");
  EXPECT_EQ(content.sacl[0].sid, "S-1-16-4096");  // low integrity
  EXPECT_EQ(content.sacl[0].rights, 1u);          // no write up

  // A pipe server takes it.
  win::HANDLE pipe = win::CreateNamedPipeW(u"\\\\.\\pipe\\kqsecurity", win::PIPE_ACCESS_DUPLEX,
                                           win::PIPE_TYPE_MESSAGE | win::PIPE_READMODE_MESSAGE, 1, 0, 0, 0,
                                           &attributes);
  ASSERT_NE(pipe, win::INVALID_HANDLE_VALUE) << win::GetLastError();
  win::CloseHandle(pipe);

  EXPECT_EQ(KQSecurityUtilsWin::createPipeSecurityAttributes(nullptr), nullptr);
}

}  // namespace
