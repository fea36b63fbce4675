// FindWindowW, GetWindowThreadProcessId and EndTask across processes: the
// notes other processes leave, and every way a note must not be trusted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/ProcessIdentity.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "platform/text/utf.h"
#include "platform/user/user.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace win;
namespace fs = std::filesystem;
using nimbrel::text::Utf8ToUtf16;

// XDG_RUNTIME_DIR must be set, since a null result from getenv cannot be made into a path. The
// tests read and write the same folder that FindWindowW searches.
fs::path NotesFolder() { return fs::path(std::getenv("XDG_RUNTIME_DIR")) / "brevant" / "windows"; }

// The notes of one process, by their names' "<pid>-" prefix.
std::vector<fs::path> NotesOf(uint32_t pid) {
  // A folder that does not exist yet counts as holding no notes. Without the check the directory
  // iterator would throw, and a test that expects zero notes would fail for the wrong reason.
  std::vector<fs::path> notes;
  // The dash belongs to the prefix: with it the notes of process 12 are "12-...", and those of
  // process 123 do not match.
  const std::string prefix = std::to_string(pid) + "-";
  if (!fs::exists(NotesFolder())) return notes;
  for (const auto& entry : fs::directory_iterator(NotesFolder())) {
    if (entry.path().filename().string().compare(0, prefix.size(), prefix) == 0) notes.push_back(entry.path());
  }
  return notes;
}

// Forges a note with all its lines in place, using the process id as the thread id, which is how a
// process's main thread is numbered on Linux. The stream is a temporary that closes at the end of
// its statement, so the content is on disk before the mode is set. Replacing the mode outright
// makes it independent of the umask.
void WriteNote(const fs::path& path, uint32_t pid, uint64_t start, const std::string& class_name,
               fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(path) << "nimbrel-window 1\npid " << pid << "\nstart " << start << "\nthread " << pid << "\nclass "
                      << class_name << "\ntitle \n";
  fs::permissions(path, mode, fs::perm_options::replace);
}

class WindowAnnouncementTest : public ::testing::Test {
 protected:
  struct Child {
    HANDLE process = nullptr;
    uint32_t pid = 0;
  };

  // A wait of zero only asks whether the child has ended, so a child that a test already ended is
  // not terminated again. The second wait gives a terminated child up to ten seconds to be gone
  // before its handle is closed and the next test looks for windows.
  void TearDown() override {
    for (Child& c : children_) {
      if (WaitForSingleObject(c.process, 0) != WAIT_OBJECT_0) TerminateProcess(c.process, 1);
      WaitForSingleObject(c.process, 10000);
      CloseHandle(c.process);
    }
  }

  // The quotes keep a build path with spaces together as one argument. CreateProcessW takes a
  // writable command line, hence data() on a non-const string. The thread handle is closed at
  // once, while the process handle stays in children_ and is closed by TearDown; the returned
  // Child is a copy that callers must not close.
  Child Start(const std::string& mode, const std::string& class_name) {
    const std::string probe = (nimbrel::test::BuildBinDir() / "nimbrel_window_probe").string();
    std::u16string command = Utf8ToUtf16("\"" + probe + "\" " + mode + " " + class_name);
    STARTUPINFOW si{sizeof(STARTUPINFOW)};
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, false, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    children_.push_back(Child{pi.hProcess, pi.dwProcessId});
    return children_.back();
  }

  // The child's window once it is announced; null after a generous wait.
  static HWND WaitForWindow(const std::u16string& class_name) {
    // CreateProcessW returns before the child has registered its class and made its window, so the
    // lookup is repeated every 10 ms. The steady clock keeps the limit right if the system time is
    // changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (HWND w = FindWindowW(class_name.c_str(), nullptr)) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }

  static uint64_t StartTime(uint32_t pid) {
    uint64_t start = 0;
    EXPECT_TRUE(nimbrel::platform::ProcessStartTime(pid, &start));
    return start;
  }

  std::vector<Child> children_;
};

TEST_F(WindowAnnouncementTest, LocalTopLevelWindowsAreFoundAndWithdrawn) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"LocalProbe";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  wc.lpszClassName = u"LocalHidden";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  HWND window = CreateWindowExW(0, u"LocalProbe", u"Title", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  // The same creation call with HWND_MESSAGE as parent gives a window that has a thread and a
  // process but no announcement.
  HWND hidden = CreateWindowExW(0, u"LocalHidden", u"Title", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  ASSERT_NE(hidden, nullptr);

  // Class and title both match without regard to case, and a title that is given must match as
  // well as the class.
  EXPECT_EQ(FindWindowW(u"localprobe", nullptr), window);
  EXPECT_EQ(FindWindowW(u"LocalProbe", u"TITLE"), window);
  EXPECT_EQ(FindWindowW(u"LocalProbe", u"Other"), nullptr);
  EXPECT_EQ(FindWindowW(u"LocalHidden", nullptr), nullptr) << "message-only windows are never found";
  uint32_t pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(window, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(GetWindowThreadProcessId(hidden, nullptr), GetCurrentThreadId());

  const uint32_t me = static_cast<uint32_t>(getpid());
  // One note for two windows: the message-only window writes none. The path is kept so that its
  // removal can be checked after the window is destroyed.
  ASSERT_EQ(NotesOf(me).size(), 1u);
  const fs::path note = NotesOf(me).front();
  // Modes 0600 for the note and 0700 for its folder. Lookups refuse notes and folders that are
  // open to others, so a looser mode here would make the process's own windows impossible to find.
  EXPECT_EQ(fs::status(note).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(NotesFolder()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Its title as it is now; owned windows are top-level, child windows not.
  ASSERT_TRUE(SetWindowTextA(window, "Renamed"));
  EXPECT_EQ(FindWindowW(u"LocalProbe", u"Title"), nullptr);
  EXPECT_EQ(FindWindowW(u"LocalProbe", u"renamed"), window);
  HWND child = CreateWindowExW(0, u"LocalHidden", u"Child", WS_CHILD, 0, 0, 0, 0, window, nullptr, nullptr, nullptr);
  HWND owned = CreateWindowExW(0, u"LocalHidden", u"Owned", 0, 0, 0, 0, 0, window, nullptr, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(FindWindowW(u"LocalHidden", u"Child"), nullptr);
  EXPECT_EQ(FindWindowW(u"LocalHidden", nullptr), owned);
  // The two notes belong to the first window and the owned one; the WS_CHILD window adds none.
  ASSERT_EQ(NotesOf(static_cast<uint32_t>(getpid())).size(), 2u);
  ASSERT_TRUE(DestroyWindow(owned));
  ASSERT_TRUE(DestroyWindow(child));

  ASSERT_TRUE(DestroyWindow(window));
  ASSERT_TRUE(DestroyWindow(hidden));
  EXPECT_EQ(FindWindowW(u"LocalProbe", nullptr), nullptr);
  EXPECT_FALSE(fs::exists(note));
  // Clearing the error first proves that the code read below was set by the call on the dead
  // handle and is not left over from an earlier one.
  SetLastError(0);
  EXPECT_EQ(GetWindowThreadProcessId(window, &pid), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  // A thread's windows are withdrawn when it ends.
  std::thread([] {
    // The thread ends without destroying its window, so the withdrawal has to come from the end of
    // the thread. The join puts both checks after that point.
    CreateWindowExW(0, u"LocalProbe", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  }).join();
  EXPECT_EQ(FindWindowW(u"LocalProbe", nullptr), nullptr);
  EXPECT_TRUE(NotesOf(me).empty());
}

TEST_F(WindowAnnouncementTest, EndTaskEndsTheAnnouncingProcess) {
  Child child = Start("serve", "RemoteProbe");
  // The lower-case name finds a class registered as "RemoteProbe", so case is ignored for notes of
  // other processes too.
  HWND window = WaitForWindow(u"remoteprobe");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(FindWindowW(u"RemoteProbe", u"probe"), window) << "the same window, the same handle";
  uint32_t pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(window, &pid), child.pid) << "its main thread";
  EXPECT_EQ(pid, child.pid);

  // Force is allowed here but not needed: the child dies of the polite request, as its exit code
  // shows. That is 128 plus the signal number, so 143 for SIGTERM (15) and not 137 for SIGKILL
  // (9).
  ASSERT_TRUE(EndTask(window, false, true)) << GetLastError();
  EXPECT_EQ(WaitForSingleObject(child.process, 0), WAIT_OBJECT_0) << "gone when EndTask returns";
  uint32_t code = 0;
  EXPECT_TRUE(GetExitCodeProcess(child.process, &code));
  EXPECT_EQ(code, 128u + SIGTERM);
  EXPECT_EQ(FindWindowW(u"RemoteProbe", nullptr), nullptr);
  EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), 0u);
  // The handle ends with its process. A second EndTask fails on the handle itself and sends
  // nothing.
  EXPECT_FALSE(EndTask(window, false, true));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_TRUE(NotesOf(child.pid).empty());
}

TEST_F(WindowAnnouncementTest, OnlyForceKillsAProcessThatIgnoresTheRequest) {
  Child child = Start("ignore-term", "StubbornProbe");
  HWND window = WaitForWindow(u"StubbornProbe");
  ASSERT_NE(window, nullptr);
  // Without force, EndTask gives up with a timeout and leaves the child running, which the zero
  // wait confirms. The window handle must survive that failure, because the forced call below uses
  // it again.
  EXPECT_FALSE(EndTask(window, false, false));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(child.process, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(EndTask(window, false, true));
  uint32_t code = 0;
  EXPECT_TRUE(GetExitCodeProcess(child.process, &code));
  EXPECT_EQ(code, 128u + SIGKILL);
}

TEST_F(WindowAnnouncementTest, NotesOfEndedProcessesNeverMatch) {
  Child clean = Start("exit", "CleanProbe");
  Child crashed = Start("crash", "CrashProbe");
  ASSERT_EQ(WaitForSingleObject(clean.process, 30000), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(crashed.process, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(NotesOf(clean.pid).empty()) << "withdrawn at exit";
  // The order matters: the note has to be counted before FindWindowW runs, since that lookup is
  // what deletes it.
  ASSERT_EQ(NotesOf(crashed.pid).size(), 1u) << "a crash leaves its note";
  EXPECT_EQ(FindWindowW(u"CrashProbe", nullptr), nullptr);
  EXPECT_TRUE(NotesOf(crashed.pid).empty()) << "stale notes are removed on the way";
}

TEST_F(WindowAnnouncementTest, ANoteMustNameTheVeryProcessAndBeTheUsersOwn) {
  Child live = Start("serve", "LiveProbe");
  ASSERT_NE(WaitForWindow(u"LiveProbe"), nullptr);
  const uint64_t start = StartTime(live.pid);
  const fs::path folder = NotesFolder();
  // Builds names of the form "<pid>-<start>-<n>". A different n for each fake keeps them from
  // overwriting one another.
  auto name = [&](uint64_t s, int n) {
    return folder / (std::to_string(live.pid) + "-" + std::to_string(s) + "-" + std::to_string(n));
  };

  // A note as the process itself would write it is found: the fakes below
  // differ from it in one point each.
  WriteNote(name(start, 1), live.pid, start, "FakeGood");
  EXPECT_NE(FindWindowW(u"FakeGood", nullptr), nullptr);

  // The id was reused: the note's start time is not the running process's.
  WriteNote(name(start + 1, 2), live.pid, start + 1, "FakeReused");
  // The process id is alive, so only the start time, one higher than the real one, can tell that
  // the note is stale.
  EXPECT_EQ(FindWindowW(u"FakeReused", nullptr), nullptr);
  EXPECT_FALSE(fs::exists(name(start + 1, 2))) << "the note of an ended announcer is removed";

  // Others may read the note, or it is a link: not trusted, and left alone.
  WriteNote(name(start, 3), live.pid, start, "FakeOpen", fs::perms::owner_read | fs::perms::owner_write |
                                                              fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(FindWindowW(u"FakeOpen", nullptr), nullptr);
  EXPECT_TRUE(fs::exists(name(start, 3)));
  // The link's target has the right content and mode 0600, so the link itself is the only reason
  // left to refuse it.
  const fs::path target = nimbrel::test::MakeTempDir("note") / "target";
  WriteNote(target, live.pid, start, "FakeLink");
  fs::create_symlink(target, name(start, 4));
  EXPECT_EQ(FindWindowW(u"FakeLink", nullptr), nullptr);

  // A note another user owns.
  if (geteuid() == 0) {
    // Giving a file to another user needs root, so this case runs only then.
    WriteNote(name(start, 5), live.pid, start, "FakeForeign");
    ASSERT_EQ(chown(name(start, 5).c_str(), 65534, 65534), 0);
    EXPECT_EQ(FindWindowW(u"FakeForeign", nullptr), nullptr);
  }

  // A folder others may enter is not trusted at all, not even for true notes.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  EXPECT_EQ(FindWindowW(u"LiveProbe", nullptr), nullptr);
  EXPECT_EQ(FindWindowW(u"FakeGood", nullptr), nullptr);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  // Finding the window again shows that the refusal came from the folder's mode alone, and that
  // the live note was not deleted while the folder was distrusted.
  EXPECT_NE(FindWindowW(u"LiveProbe", nullptr), nullptr);

  // A malformed or overlong note is skipped.
  std::ofstream(name(start, 6)) << "nimbrel-window 1\npid " << live.pid << "\nstart " << start << "\nclass FakeShort\n";
  fs::permissions(name(start, 6), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  // The thread and title lines are absent. The class line alone would match, so the note must be
  // complete to count.
  EXPECT_EQ(FindWindowW(u"FakeShort", nullptr), nullptr);
  {
    // The inner scope closes the stream, so the whole title of 5000 characters is written before
    // the lookup reads the file.
    std::ofstream big(name(start, 7));
    big << "nimbrel-window 1\npid " << live.pid << "\nstart " << start << "\nthread 1\nclass FakeBig\ntitle "
        << std::string(5000, 't') << "\n";
  }
  fs::permissions(name(start, 7), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  EXPECT_EQ(FindWindowW(u"FakeBig", nullptr), nullptr);
}

}  // namespace
