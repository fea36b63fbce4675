// The synchronizer stand-in as a client meets it: the real program, both
// pipes opened with the platform's pipe calls, frames written and read
// record by record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/process/toolhelp.h"
#include "platform/sync/sync.h"
#include "platform/text/utf.h"
#include "platform/user/user.h"
#include "standins/synchronizer/Frame.h"
#include "standins/synchronizer/PipeEnd.h"
#include "synchronizer/names/ChannelNames.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::sync::Frame;
using nimbrel::sync::Io;
using nimbrel::sync::PipeEnd;
using nimbrel::test::ScopedEnv;
using nimbrel::text::Utf8ToUtf16;
using json = nlohmann::ordered_json;  // so notification pairs keep their order

// Start waits for a window of this class, and the tests look it up again to tell whether the
// program is still there.
constexpr char16_t kWindowClass[] = u"BrevantQuillSynchronizerNotification";
constexpr int kWait = 20000;  // generous: a loaded machine, a sanitizer build

std::u16string PipeName(const KQString& channel) { return u"\\\\.\\pipe\\" + std::u16string(channel.getWide()); }

// One record as it comes, whatever its size; nullopt when none came in
// `timeout_ms` or the pipe broke (`*error` says which).
std::optional<std::string> ReadRecord(win::HANDLE pipe, uint32_t timeout_ms, uint32_t* error = nullptr) {
  // 64 KiB, far more than the longest record these tests read, which is 22 bytes.
  std::string buffer(1 << 16, '\0');
  win::HANDLE event = win::CreateEventW(nullptr, true, false, nullptr);
  win::OVERLAPPED ov{};
  ov.hEvent = event;
  uint32_t got = 0, code = 0;
  bool ok = win::ReadFile(pipe, buffer.data(), static_cast<uint32_t>(buffer.size()), &got, &ov);
  // An overlapped read that cannot finish at once returns false with ERROR_IO_PENDING. Any other
  // failure is final and skips the wait.
  if (!ok && win::GetLastError() == win::ERROR_IO_PENDING) {
    if (win::WaitForSingleObject(event, timeout_ms) != win::WAIT_OBJECT_0) {
      // Cancelling is only a request. GetOverlappedResult below still waits for the read to end,
      // because the system may write to buffer and ov until then and both are local.
      win::CancelIoEx(pipe, &ov);
      code = win::WAIT_TIMEOUT;
    }
    // code stays 0 unless the wait ran out, so a read that completes just as it is cancelled still
    // counts as a timeout.
    ok = win::GetOverlappedResult(pipe, &ov, &got, true) && code == 0;
  }
  // Taken before CloseHandle, which could overwrite the last error.
  if (!ok && code == 0) code = win::GetLastError();
  win::CloseHandle(event);
  if (error != nullptr) *error = code;
  if (!ok) return std::nullopt;
  // A record of no bytes gives an empty string, not nullopt; the zero_length case depends on the
  // difference.
  buffer.resize(got);
  return buffer;
}

// Reads the first four bytes in the machine's own byte order. The record must hold at least four;
// nothing here checks that.
uint32_t Word(const std::string& record) {
  uint32_t v = 0;
  std::memcpy(&v, record.data(), 4);
  return v;
}

std::string WordRecord(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A test writes its control script first, then calls Start, then Connect if it needs the pipes.
// The program and the test share dir_: the script goes in as control.json and the journal comes
// back out of journal/journal.jsonl.
class SyncStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = nimbrel::test::MakeTempDir("sync");
    fs::create_directories(dir_ / "journal");
    // Manual reset, because both pipe ends share it. The fixture never sets it, so no read or
    // write here is cut short by it.
    stop_ = win::CreateEventW(nullptr, true, false, nullptr);
  }

  void TearDown() override {
    // The pipe ends were given stop_, so they go before it is closed.
    commands_.reset();
    notification_.reset();
    if (process_ != nullptr) {
      // The program may have ended already, by a scripted exit or EndTask, so it is killed only if
      // it still runs. The wait matters as well: the window class is the same in each test, and
      // the next Start must not find this program's window.
      if (win::WaitForSingleObject(process_, 0) != win::WAIT_OBJECT_0) win::TerminateProcess(process_, 1);
      win::WaitForSingleObject(process_, kWait);
      win::CloseHandle(process_);
      // Cleared so that a second TearDown, as in NeverAcceptingOrNoPipes, does not touch a closed
      // handle.
      process_ = nullptr;
    }
    win::CloseHandle(stop_);
  }

  void WriteControl(const json& script) {
    const fs::path tmp = dir_ / "control.tmp";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename. The rename then puts the whole script in place in one step, so a
    // reader cannot meet half of it.
    std::ofstream(tmp) << script.dump();
    fs::rename(tmp, dir_ / "control.json");
  }

  // Starts the program and waits for its window, which it makes once its
  // pipes are served.
  void Start() {
    // The child gets these through the environment it inherits, as CreateProcessW is passed no
    // block of its own. They need to be set only until the process has been created.
    ScopedEnv journal("NIMBREL_SYNC_JOURNAL", (dir_ / "journal").string());
    ScopedEnv control("NIMBREL_SYNC_CONTROL", (dir_ / "control.json").string());
    ScopedEnv parent("NIMBREL_SYNC_EXIT_WITH_PARENT", "1");
    const std::string program = (nimbrel::test::BuildBinDir() / "BrevantQuillSync.exe").string();
    // Quoted so that a path with blanks stays one argument, and held in a variable because
    // CreateProcessW wants a command line it may write to.
    std::u16string line = u"\"" + Utf8ToUtf16(program) + u"\" -c";
    win::STARTUPINFOW si{sizeof(win::STARTUPINFOW)};
    win::PROCESS_INFORMATION pi{};
    ASSERT_TRUE(win::CreateProcessW(nullptr, line.data(), nullptr, nullptr, false, 0, nullptr, nullptr, &si, &pi));
    // Only the process handle is kept, for the waits and for TearDown to close.
    win::CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while (win::FindWindowW(kWindowClass, nullptr) == nullptr) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stand-in never announced its window";
      // This wait is also the pause between two looks at the window: it takes up to 10 ms, and
      // returns early if the program ends, which fails at once instead of after the full deadline.
      ASSERT_EQ(win::WaitForSingleObject(process_, 10), win::WAIT_TIMEOUT) << "the stand-in ended";
    }
  }

  static win::HANDLE OpenRaw(const std::u16string& name, uint32_t* error) {
    // Opened for overlapped use, since ReadRecord reads this way and needs a timeout. *error is 0
    // on success, so a value left from an earlier call does not linger.
    win::HANDLE h = win::CreateFileW(name.c_str(), win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                                     win::OPEN_EXISTING, win::FILE_FLAG_OVERLAPPED, nullptr);
    *error = h == win::INVALID_HANDLE_VALUE ? win::GetLastError() : 0;
    return h;
  }

  // May be called again on a running program: assigning the new PipeEnd drops the one before it,
  // so each call gives fresh connections.
  void Connect() {
    uint32_t error = 0;
    win::HANDLE c = OpenRaw(PipeName(GetCommandsChannelName()), &error);
    ASSERT_NE(c, win::INVALID_HANDLE_VALUE) << error;
    commands_ = std::make_unique<PipeEnd>(c, stop_);
    win::HANDLE n = OpenRaw(PipeName(GetNotificationChannelName()), &error);
    ASSERT_NE(n, win::INVALID_HANDLE_VALUE) << error;
    notification_ = std::make_unique<PipeEnd>(n, stop_);
  }

  // The tests send commands as type 2 and RegisterNotification as type 0. The sender is a fixed
  // number, so a reply that carries the program's own pid cannot be an echo of it.
  void Send(PipeEnd& pipe, uint32_t type, const std::string& text, uint32_t version = nimbrel::sync::kVersion11) {
    Frame f;
    f.version = version;
    f.sender = 4242;
    f.type = type;
    f.payload = text;
    ASSERT_EQ(nimbrel::sync::WriteFrame(pipe, f, kWait), Io::kOk);
  }

  // The reply to one command; empty when none came.
  std::string Command(const std::string& text, Frame* reply_frame = nullptr) {
    Send(*commands_, 2, text);
    Frame reply;
    auto r = nimbrel::sync::ReadFrame(*commands_, &reply, kWait, kWait);
    // Any failure to read gives an empty string and leaves *reply_frame as it was. The crash test
    // relies on this to see that no answer came.
    if (r.error != nimbrel::sync::FrameError::kNone) return "";
    if (reply_frame != nullptr) *reply_frame = reply;
    return reply.payload;
  }

  // Reads the whole file afresh on each call, so it shows what the running program has written so
  // far. A journal that does not exist yet gives an empty list.
  std::vector<json> Journal() const {
    std::vector<json> entries;
    std::ifstream in(dir_ / "journal" / "journal.jsonl");
    for (std::string line; std::getline(in, line);) entries.push_back(json::parse(line));
    return entries;
  }
  std::vector<json> Events(const std::string& event) const {
    std::vector<json> out;
    for (const json& e : Journal()) {
      if (e["event"] == event) out.push_back(e);
    }
    return out;
  }

  // The entries of `event` once there are `count` of them: a notification
  // is journaled after it went out.
  std::vector<json> WaitForEvents(const std::string& event, size_t count) const {
    // Running out of time is no failure here: the caller gets what there is and checks the size.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    std::vector<json> found = Events(event);
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      found = Events(event);
    }
    return found;
  }

  uint32_t WaitExit() {
    // EXPECT and not ASSERT, as a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(win::WaitForSingleObject(process_, kWait), win::WAIT_OBJECT_0);
    uint32_t code = 0;
    win::GetExitCodeProcess(process_, &code);
    return code;
  }

  fs::path dir_;
  win::HANDLE stop_ = nullptr;
  win::HANDLE process_ = nullptr;
  uint32_t pid_ = 0;
  std::unique_ptr<PipeEnd> commands_, notification_;
};

TEST_F(SyncStandinTest, AnswersEveryCommandAndJournalsWithoutTokens) {
  // An empty script: no rules, so each command gets its ordinary answer.
  WriteControl(json::object());
  Start();
  Connect();
  // Ids count up from 1. The root takes 1, and asking for it again takes no new one, nor does the
  // failed GetId, so the job added below gets 2.
  const std::string root = Command("CreateRootResource?urn=urn%3A%2F%2FBlockUploadJob%2F");
  EXPECT_EQ(root, "CreateRootResource?status=OK&id=1");
  EXPECT_EQ(Command("CreateRootResource?urn=urn%3A%2F%2FBlockUploadJob%2F"), root) << "one root per URN";
  const std::string job = "https%3A%2F%2FBlockUploadJob%2Fjob";
  EXPECT_EQ(Command("GetId?url=" + job), "GetId?status=NOT_FOUND");
  EXPECT_EQ(Command("AddResource?parent=1&url=" + job + "&state=suspend&flags=40000"), "AddResource?status=OK&id=2");
  EXPECT_EQ(Command("GetId?url=" + job), "GetId?status=OK&id=2");
  // No resource has id 99, so there is nothing to add this one to.
  EXPECT_EQ(Command("AddResource?parent=99&url=x&state=0"), "AddResource?status=ERROR");
  EXPECT_EQ(Command("AddParentResource?parent=1&id=2"), "AddParentResource?status=OK");
  // The handle is encoded twice: %252F becomes %2F after one decoding and would become a slash
  // after two. The journal check below tells which happened.
  EXPECT_EQ(Command("AddResourceOperation?id=2&req_order=0&req_handle=%252Ftmp%252Fa.pdf&"
                    "req_accessToken=SECRET-ACCESS-TOKEN&reg_callback=UploadToZDChainedOp"),
            "AddResourceOperation?status=OK");
  EXPECT_EQ(Command("SetState?id=2&state=operate"), "SetState?status=OK");
  // Resource 2 exists and has an operation waiting; 7 was never given out. This reply spells its
  // key STATUS in capitals.
  EXPECT_EQ(Command("GetSynchronizerOpResponse?id=2"), "GetSynchronizerOpResponse?STATUS=PENDING");
  EXPECT_EQ(Command("GetSynchronizerOpResponse?id=7"), "GetSynchronizerOpResponse?STATUS=ERROR");
  EXPECT_EQ(Command("RegisterForChangeResourceNotification?endPointType=1"),
            "RegisterForChangeResourceNotification?status=OK");
  EXPECT_EQ(Command("ClearCacheForZDAPI"), "ClearCacheForZDAPI?status=OK");
  EXPECT_EQ(Command("QNCommand?cmd=CreatePDFAtriumCollection&uuid=u1"), "QNCommand?status=OK");
  EXPECT_EQ(Command("Bogus?x=1"), "Bogus?status=UNKNOWN_COMMAND");
  Frame reply;
  Command("GetId?url=" + job, &reply);
  EXPECT_EQ(reply.version, nimbrel::sync::kVersion11);
  // The reply names the program's own process as sender, not the 4242 that came with the command.
  EXPECT_EQ(reply.sender, pid_);

  // Frames of the older version are taken too.
  Send(*commands_, 2, "GetId?url=" + job, nimbrel::sync::kVersion10);
  ASSERT_EQ(nimbrel::sync::ReadFrame(*commands_, &reply, kWait, kWait).error, nimbrel::sync::FrameError::kNone);
  EXPECT_EQ(reply.payload, "GetId?status=OK&id=2");

  const std::string journal_path = (dir_ / "journal" / "journal.jsonl").string();
  struct stat st;
  ASSERT_EQ(stat(journal_path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::stringstream text;
  text << std::ifstream(journal_path).rdbuf();
  EXPECT_EQ(text.str().find("SECRET-ACCESS-TOKEN"), std::string::npos);
  std::vector<json> commands = Events("command");
  // Fifteen commands up to Bogus, which is journaled although unknown, then GetId twice more, the
  // last in an older frame. Adding a command above changes this count.
  ASSERT_EQ(commands.size(), 17u);
  EXPECT_EQ(commands[0]["command"], "CreateRootResource");
  EXPECT_EQ(commands[0]["params"]["urn"], "urn://BlockUploadJob/");
  // The eighth command sent, AddResourceOperation; an earlier insertion would shift the index.
  const json& operation = commands[7]["params"];
  EXPECT_EQ(operation["req_accessToken"], "[token]");
  EXPECT_EQ(operation["req_handle"], "%2Ftmp%2Fa.pdf") << "values are decoded once";
  EXPECT_EQ(Events("cache_cleared").size(), 1u);
  const std::vector<json> start = Events("start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["edition"], "Parvue");
  EXPECT_EQ(start[0]["commands"], std::string(GetCommandsChannelName().getUtf8()));
}

// Covers both sources of a notification: on_register, sent when a client registers, and a rule's
// notify list, sent when its command arrives.
TEST_F(SyncStandinTest, NotifiesRegisteredClients) {
  // Notification pairs go out in the order the script gives them.
  WriteControl({{"on_register", {{{"pairs", {{"type", "2"}, {"resourceID", "5"}, {"progress", "30"}}}}}},
                {"rules",
                 {{{"command", "SetState"},
                   {"notify",
                    {{{"text", "Notification?type=1&resourceID=2"}, {"frame_type", 9}, {"version", 65536}}}}}}}});
  Start();
  Connect();
  Send(*notification_, 0, "RegisterNotification");
  Frame note;
  ASSERT_EQ(nimbrel::sync::ReadFrame(*notification_, &note, kWait, kWait).error, nimbrel::sync::FrameError::kNone);
  // The script sets no frame type for this one, so 8 is what the program uses by itself.
  EXPECT_EQ(note.type, 8u);
  EXPECT_EQ(note.payload, "Notification?type=2&resourceID=5&progress=30");

  // No resource was created, so id 1 is unknown and the command fails, yet its notification still
  // goes out.
  EXPECT_EQ(Command("SetState?id=1&state=operate"), "SetState?status=ERROR") << "the rule only adds a notification";
  ASSERT_EQ(nimbrel::sync::ReadFrame(*notification_, &note, kWait, kWait).error, nimbrel::sync::FrameError::kNone);
  EXPECT_EQ(note.type, 9u);
  // The script's 65536 is 0x10000, which arrives as kVersion10: the rule can override the version
  // as well as the type.
  EXPECT_EQ(note.version, nimbrel::sync::kVersion10);
  EXPECT_EQ(note.payload, "Notification?type=1&resourceID=2");
  ASSERT_EQ(Events("register").size(), 1u);
  // One from on_register and one from the rule.
  EXPECT_EQ(WaitForEvents("notification", 2).size(), 2u);
}

// What a scripted garbage reply looks like on the wire, record by record.
TEST_F(SyncStandinTest, GarbageRepliesBreakTheFrameAsScripted) {
  // A header travels as one four-byte record per field. With six fields the length comes last, at
  // index 5; the bad_version reply has five. The final 22 bytes are the payload
  // "GetId?status=NOT_FOUND".
  struct Case {
    const char* garbage;
    std::vector<size_t> sizes;  // the records that arrive, in order
    uint32_t first_word;
    bool then_reply;  // a well-formed reply follows
  } cases[] = {
      {"bad_magic", {4, 4, 4, 4, 4, 4, 22}, 0xDEADBEEF, false},
      {"bad_version", {4, 4, 4, 4, 4, 22}, nimbrel::sync::kMagic, false},
      {"huge_length", {4, 4, 4, 4, 4, 4}, nimbrel::sync::kMagic, false},
      {"short_record", {4, 4, 4, 4, 2}, nimbrel::sync::kMagic, false},
      {"long_record", {4, 4, 4, 4, 8}, nimbrel::sync::kMagic, false},
      {"zero_length", {4, 4, 4, 4, 4, 4, 0}, nimbrel::sync::kMagic, true},
  };
  json rules = json::array();
  // One rule per case, all for GetId. Each is used once, in order, so the n-th GetId below meets
  // the n-th case.
  for (const Case& c : cases) rules.push_back({{"command", "GetId"}, {"action", "garbage"}, {"garbage", c.garbage}});
  WriteControl({{"rules", rules}});
  Start();
  Connect();
  for (const Case& c : cases) {
    Send(*commands_, 2, "GetId?url=x");
    std::vector<size_t> sizes;
    uint32_t first = 0;
    // Reads just the listed records. One too many on the wire would shift the reads of the next
    // case, which uses the same connection.
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      std::optional<std::string> record = ReadRecord(commands_->handle(), kWait);
      // Without this stop, Word and size() below would use a record that never came.
      ASSERT_TRUE(record) << c.garbage;
      if (i == 0) first = Word(*record);
      if (i == 5 && std::string(c.garbage) == "huge_length") {
        EXPECT_EQ(Word(*record), 0xFFFFFFF0u);
      }
      if (i == 1 && std::string(c.garbage) == "bad_version") {
        EXPECT_EQ(Word(*record), 0x12345u);
      }
      sizes.push_back(record->size());
    }
    EXPECT_EQ(sizes, c.sizes) << c.garbage;
    EXPECT_EQ(first, c.first_word) << c.garbage;
    // After the frame of length zero the same command still gets its proper reply, which has to be
    // read before the next case starts.
    if (c.then_reply) {
      Frame reply;
      ASSERT_EQ(nimbrel::sync::ReadFrame(*commands_, &reply, kWait, kWait).error, nimbrel::sync::FrameError::kNone);
      EXPECT_EQ(reply.payload, "GetId?status=NOT_FOUND");
    }
  }
  EXPECT_EQ(Command("GetId?url=x"), "GetId?status=NOT_FOUND") << "the rules are used up";
}

TEST_F(SyncStandinTest, DropDelayAndCloseMidFrame) {
  // A rule without skip acts on the first command it names. With skip 1 the first passes untouched
  // and the second is hit.
  WriteControl({{"rules",
                 {{{"command", "GetId"}, {"action", "drop"}},
                  {{"command", "SetState"}, {"action", "delay"}, {"delay_ms", 50}},
                  {{"command", "AddParentResource"}, {"skip", 1}, {"action", "close_mid_frame"}}}}});
  Start();
  Connect();
  Send(*commands_, 2, "GetId?url=x");  // dropped: the next reply is the next command's
  EXPECT_EQ(Command("CreateRootResource?urn=u"), "CreateRootResource?status=OK&id=1");
  EXPECT_EQ(Command("SetState?id=1&state=operate"), "SetState?status=OK");
  EXPECT_EQ(Command("AddParentResource?parent=1&id=1"), "AddParentResource?status=OK") << "skipped once";
  Send(*commands_, 2, "AddParentResource?parent=1&id=1");
  // Two whole records arrive before the pipe closes, so the client is left inside a header.
  EXPECT_EQ(ReadRecord(commands_->handle(), kWait)->size(), 4u);
  EXPECT_EQ(ReadRecord(commands_->handle(), kWait)->size(), 4u);
  uint32_t error = 0;
  EXPECT_FALSE(ReadRecord(commands_->handle(), kWait, &error));
  // The code tells a closed pipe from a program that merely went quiet, which would give
  // WAIT_TIMEOUT.
  EXPECT_EQ(error, win::ERROR_BROKEN_PIPE);
}

TEST_F(SyncStandinTest, ExitAtCommandLeavesStaleSocketsAndNoWindow) {
  // Commands are counted from 1: the first is answered, the second ends the program.
  WriteControl({{"exit_at_command", 2}});
  Start();
  Connect();
  EXPECT_EQ(Command("CreateRootResource?urn=u"), "CreateRootResource?status=OK&id=1");
  EXPECT_EQ(Command("GetId?url=x"), "") << "no answer: the process ends";
  // Waiting for the end comes first, as the checks below are about what a dead process leaves
  // behind.
  EXPECT_EQ(WaitExit(), 3u);
  uint32_t error = 0;
  EXPECT_EQ(OpenRaw(PipeName(GetCommandsChannelName()), &error), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, win::ERROR_FILE_NOT_FOUND) << "a stale socket is no pipe";
  EXPECT_EQ(win::FindWindowW(kWindowClass, nullptr), nullptr) << "the note of a dead process never matches";
  const std::vector<json> exits = Events("exit");
  ASSERT_EQ(exits.size(), 1u);
  // The entry is there although the program ended abruptly, so it was written before the exit.
  EXPECT_EQ(exits[0]["mode"], "crash");
}

TEST_F(SyncStandinTest, NeverAcceptingOrNoPipes) {
  WriteControl({{"accept", false}});
  Start();
  Connect();  // the pipes exist and take the open
  Send(*commands_, 2, "GetId?url=x");
  uint32_t error = 0;
  // A short wait, since running out of time is the expected result; kWait would cost 20 seconds on
  // each run.
  EXPECT_FALSE(ReadRecord(commands_->handle(), 300, &error)) << "never answered";
  EXPECT_EQ(error, win::WAIT_TIMEOUT);
  // Ends the first program and starts over with a new directory, so the second script does not
  // meet the first one's journal. The framework calls TearDown once more at the end.
  TearDown();
  SetUp();

  WriteControl({{"pipes", false}});
  Start();
  // Not through Connect, which asserts that both pipes open. Start works here because it waits for
  // the window alone.
  EXPECT_EQ(OpenRaw(PipeName(GetCommandsChannelName()), &error), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, win::ERROR_FILE_NOT_FOUND);
  EXPECT_NE(win::FindWindowW(kWindowClass, nullptr), nullptr) << "alive, announced, serving nothing";
}

TEST_F(SyncStandinTest, HostileFramesEndTheConnection) {
  // Each list stops at the first bad record, as the program hangs up there. The two-byte record is
  // built with an explicit length because it begins with a zero byte, at which a plain C string
  // would end.
  struct Case {
    const char* what;
    std::vector<std::string> records;
    const char* reason;
  } cases[] = {
      {"bad magic", {WordRecord(0x12345678)}, "bad magic"},
      {"bad version", {WordRecord(nimbrel::sync::kMagic), WordRecord(0x20000)}, "unsupported version"},
      {"over the cap",
       {WordRecord(nimbrel::sync::kMagic), WordRecord(nimbrel::sync::kVersion10), WordRecord(1), WordRecord(2),
        WordRecord(2u << 20)},
       "length above the cap"},
      {"short record", {WordRecord(nimbrel::sync::kMagic), std::string("\x00\x10", 2)}, "version: bad record"},
  };
  WriteControl(json::object());
  Start();
  for (const Case& c : cases) {
    // A new connection per case on one running program, so a bad frame must cost only its own
    // connection.
    Connect();
    for (const std::string& r : c.records) {
      ASSERT_EQ(commands_->Write(r.data(), static_cast<uint32_t>(r.size()), kWait), Io::kOk) << c.what;
    }
    uint32_t error = 0;
    EXPECT_FALSE(ReadRecord(commands_->handle(), kWait, &error)) << c.what;
    // Hung up on, not just ignored.
    EXPECT_EQ(error, win::ERROR_BROKEN_PIPE) << c.what;
  }
  const std::vector<json> bad = Events("bad_frame");
  // One entry per case, in order; dropping the old connections adds none. The journal is read
  // without waiting, so the entry has to be written before the pipe closes.
  ASSERT_EQ(bad.size(), std::size(cases));
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(bad[i]["reason"], cases[i].reason);
}

TEST_F(SyncStandinTest, EndTaskOnItsWindowEndsItCleanly) {
  WriteControl(json::object());
  Start();
  win::HWND window = win::FindWindowW(kWindowClass, nullptr);
  uint32_t pid = 0;
  win::GetWindowThreadProcessId(window, &pid);
  // Makes sure that the window about to be ended belongs to the program started here.
  EXPECT_EQ(pid, pid_);
  ASSERT_TRUE(win::EndTask(window, false, true));
  // A wait of 0 only asks for the state, so the process must have ended already.
  EXPECT_EQ(win::WaitForSingleObject(process_, 0), win::WAIT_OBJECT_0) << "gone when EndTask returns";
  // Stopped on the request: a sanitizer's pause at exit may still end in the
  // kill after the grace, so the exit code is not what tells.
  uint32_t error = 0;
  EXPECT_EQ(OpenRaw(PipeName(GetCommandsChannelName()), &error), win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, win::ERROR_FILE_NOT_FOUND);
  // The program writes this entry itself, so finding it shows that it handled the request and was
  // not simply killed.
  EXPECT_EQ(Events("stop").size(), 1u);
}

// The host application's stand-in, as the relaunch looks for it.
TEST(FolinarHelper, ShowsInTheProcessSnapshotUntilEnded) {
  std::u16string line = u"\"" + Utf8ToUtf16((nimbrel::test::BuildBinDir() / "Folinar.exe").string()) + u"\"";
  win::STARTUPINFOW si{sizeof(win::STARTUPINFOW)};
  win::PROCESS_INFORMATION pi{};
  ASSERT_TRUE(win::CreateProcessW(nullptr, line.data(), nullptr, nullptr, false, 0, nullptr, nullptr, &si, &pi));
  // Takes a new snapshot on each call, as one already taken does not change when processes come
  // and go.
  auto listed = [&] {
    win::HANDLE snapshot = win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS, 0);
    win::PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is filled in first.
    entry.dwSize = sizeof entry;
    bool found = false;
    for (bool more = win::Process32FirstW(snapshot, &entry); more; more = win::Process32NextW(snapshot, &entry)) {
      // Name and pid together, so another running copy of the program does not count.
      found = found || (std::u16string(entry.szExeFile) == u"Folinar.exe" && entry.th32ProcessID == pi.dwProcessId);
    }
    win::CloseHandle(snapshot);
    return found;
  };
  EXPECT_TRUE(listed());
  EXPECT_EQ(win::WaitForSingleObject(pi.hProcess, 0), win::WAIT_TIMEOUT) << "it stays until ended";
  // With both arguments null any top-level window would match, so this also needs the earlier
  // tests to have left none.
  EXPECT_EQ(win::FindWindowW(nullptr, nullptr), nullptr) << "and makes no window";
  win::TerminateProcess(pi.hProcess, 0);
  // TerminateProcess may return before the process is gone, so the wait comes before the last look
  // at the list.
  EXPECT_EQ(win::WaitForSingleObject(pi.hProcess, kWait), win::WAIT_OBJECT_0);
  EXPECT_FALSE(listed());
  win::CloseHandle(pi.hThread);
  win::CloseHandle(pi.hProcess);
}

}  // namespace
