/*
 * Exercises Win32-style named pipe calls that run over Unix domain sockets, from turning a pipe
 * name into a socket path up to checking which user sits at the far end. Most tests start from a
 * connected server and client, push messages through small send and receive helpers, and compare
 * both the bytes and GetLastError() with what Windows callers expect. A server instance has to
 * exist before a client opens its name. Handles, events and environment changes are held by
 * scope-bound owners, so declaration order decides what is torn down first. The environment and
 * the pipe fault hook are shared by the whole process, and tests that change them put them back.
 */
#include "platform/pipe/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/dpapi/dpapi.h"
#include "platform/pipe/PipeName.h"
#include "platform/pipe/sddl.h"
#include "platform/sync/sync.h"
#include "platform/text/utf.h"
#include "tests/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using namespace win;
using nimbrel::text::Utf8ToUtf16;

constexpr uint32_t kSemTimeout = 121;  // what a failed WaitNamedPipe gives on Windows

// Sole owner of one handle. Both INVALID_HANDLE_VALUE and null count as empty, because the file
// and pipe calls report failure with the first and CreateEventW with the second.
class Owned {
 public:
  explicit Owned(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Owned() { reset(); }
  Owned(Owned&& other) noexcept : h_(other.h_) { other.h_ = INVALID_HANDLE_VALUE; }
  Owned& operator=(Owned&& other) noexcept {
    reset(other.h_);
    other.h_ = INVALID_HANDLE_VALUE;
    return *this;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // An empty owner makes no CloseHandle call. A temporary from a failed open therefore leaves
  // GetLastError() as the failing call set it, and many tests read the error just after such a
  // temporary has died.
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// The process id keeps parallel test processes apart and the counter keeps names apart within one
// process: process 4321 gets "tests\4321-0", then "tests\4321-1". The counter is a plain int, so
// call this from one thread at a time.
std::u16string FreshName() {
  static int counter = 0;
  return u"\\\\.\\pipe\\tests\\" + Utf8ToUtf16(std::to_string(getpid()) + "-" + std::to_string(counter++));
}

// Makes one overlapped, duplex, message-mode instance. With the default limit of 1, a second
// instance of the same name is refused while the first lives; tests that need two must pass 2 for
// both. A failure comes back as an empty Owned with the error still readable.
Owned Serve(const std::u16string& name, uint32_t max_instances = 1, uint32_t extra_open_flags = 0) {
  return Owned(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | extra_open_flags,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, max_instances, 4096, 4096, 0,
                                nullptr));
}

// Passing 0 for `flags` gives a synchronous handle, whose reads and writes block and take a null
// OVERLAPPED.
Owned Open(const std::u16string& name, uint32_t flags = FILE_FLAG_OVERLAPPED) {
  return Owned(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           flags | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
}

// One overlapped operation's record and event.
struct Io {
  // The event is manual-reset and starts unsignalled, so once an operation ends it stays set for
  // later waits and checks. The address of `ov` is what identifies the operation to CancelIoEx and
  // GetOverlappedResult, so an Io must stay in place and alive until its operation has ended.
  Io() : event(CreateEventW(nullptr, true, false, nullptr)) {
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = event.get();
  }
  OVERLAPPED ov;
  Owned event;
};

// Members are destroyed in reverse order, so the client end closes before the server end.
struct Pair {
  Owned server, client;
};

// The ends are checked with EXPECT, as a fatal assertion cannot be used in a function that returns
// a value; after a failure the caller still gets a Pair, with empty handles in it.
Pair Connected(const std::u16string& name = FreshName()) {
  Pair p;
  p.server = Serve(name);
  EXPECT_TRUE(p.server.valid()) << GetLastError();
  p.client = Open(name);
  EXPECT_TRUE(p.client.valid()) << GetLastError();
  // The client is already there, so a false return with ERROR_PIPE_CONNECTED is the usual good
  // outcome here, not a failure.
  bool connected = ConnectNamedPipe(p.server.get(), nullptr);
  EXPECT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED) << GetLastError();
  // A client handle starts in byte read mode whatever the server chose. Without this switch its
  // reads would not be bound to keep message boundaries or to report ERROR_MORE_DATA.
  uint32_t mode = PIPE_READMODE_MESSAGE;
  EXPECT_TRUE(SetNamedPipeHandleState(p.client.get(), &mode, nullptr, nullptr));
  return p;
}

// Sends one message and returns only when the pipe has taken it whole. If the socket is full it
// blocks until the other end reads, so a thread that is also the only reader must not send more
// than can queue. Empty text still sends a message, of length 0. A fatal assertion leaves only
// this function, and the caller goes on.
void Send(HANDLE h, const std::string& text) {
  Io io;
  uint32_t written = 0;
  bool done = WriteFile(h, text.data(), static_cast<uint32_t>(text.size()), &written, &io.ov);
  if (!done) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(h, &io.ov, &written, true)) << GetLastError();
  }
  EXPECT_EQ(written, text.size());
}

// One read of up to `size` bytes; `*error` is 0 or the read's error.
std::string Receive(HANDLE h, uint32_t size, uint32_t* error) {
  std::string buffer(size, '\0');
  Io io;
  uint32_t got = 0;
  *error = 0;
  // Three outcomes meet here: done at once, failed at once, or pending. An immediate
  // ERROR_MORE_DATA keeps its code while `got` counts the part that was copied; a pending read is
  // waited out and its final error taken instead.
  if (!ReadFile(h, buffer.data(), size, &got, &io.ov)) {
    *error = GetLastError();
    if (*error == ERROR_IO_PENDING) {
      *error = GetOverlappedResult(h, &io.ov, &got, true) ? 0 : GetLastError();
    }
  }
  // Cuts the buffer to what arrived, even when there was an error: reading "0123456789" with size
  // 4 returns "0123" together with ERROR_MORE_DATA.
  buffer.resize(got);
  return buffer;
}

// For messages known to fit: here ERROR_MORE_DATA is a test failure like other errors. Use the
// form with `error` to look at partial reads.
std::string Receive(HANDLE h, uint32_t size = 65536) {
  uint32_t error;
  std::string text = Receive(h, size, &error);
  EXPECT_EQ(error, 0u);
  return text;
}

// Starts an overlapped read that has to wait: nothing has come yet.
bool ReadWaits(HANDLE h, void* buffer, uint32_t size, OVERLAPPED* ov) {
  // `got` dies with this call, so the final count has to come from GetOverlappedResult. `buffer`
  // and `ov` belong to the caller and must outlive the pending read.
  uint32_t got = 0;
  return !ReadFile(h, buffer, size, &got, ov) && GetLastError() == ERROR_IO_PENDING;
}

// A server instance whose overlapped ConnectNamedPipe waits in `io`.
Owned ServeAccepting(const std::u16string& name, Io* io) {
  // The connect can only wait if no client has come yet, so `name` must be fresh. Callers declare
  // the Io before the returned server; the server handle then closes first, and its pending
  // connect ends while the record and event still exist.
  Owned server = Serve(name);
  EXPECT_TRUE(server.valid());
  EXPECT_FALSE(ConnectNamedPipe(server.get(), &io->ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  return server;
}

std::string SocketOf(const std::u16string& name) {
  nimbrel::platform::PipePath path;
  EXPECT_EQ(nimbrel::platform::ResolvePipeName(name, &path), ERROR_SUCCESS);
  return path.socket;
}

// The address of a pipe's socket, for raw peers.
sockaddr_un AddressOf(const std::u16string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = SocketOf(name);
  // The path has to be shorter than sun_path, terminator included; the test of long names below
  // checks that resolved paths keep to this.
  std::strcpy(address.sun_path, path.c_str());
  return address;
}

TEST(PipeNames, FoldingAndRefusals) {
  struct Case {
    std::u16string name;
    uint32_t error;
    std::string key;
  };
  // Two kinds of refusal are kept apart. A local pipe name with an empty rest, a "." or ".." part
  // or an embedded NUL is ERROR_INVALID_NAME; a path that is no local pipe at all is
  // ERROR_NOT_SUPPORTED. The NUL case gives its length, 12, by hand: nine characters of prefix,
  // then "a", NUL and "b". Without the count the string would end at the NUL and be a valid name.
  const Case cases[] = {
      {u"\\\\.\\pipe\\Commands", ERROR_SUCCESS, "commands"},
      {u"//./PIPE/Commands", ERROR_SUCCESS, "commands"},  // "/" is "\" and case does not count
      {u"\\\\.\\pipe\\/home/u/.local/Low\\Synchronizer\\Notification", ERROR_SUCCESS,
       "\\home\\u\\.local\\low\\synchronizer\\notification"},
      {u"\\\\.\\pipe\\", ERROR_INVALID_NAME, ""},
      {u"\\\\.\\pipe\\..", ERROR_INVALID_NAME, ""},
      {u"\\\\.\\pipe\\a\\..\\..\\etc", ERROR_INVALID_NAME, ""},
      {u"\\\\.\\pipe\\a/./b", ERROR_INVALID_NAME, ""},
      {u"\\\\.\\pipe\\a/../b", ERROR_INVALID_NAME, ""},
      {std::u16string(u"\\\\.\\pipe\\a\0b", 12), ERROR_INVALID_NAME, ""},
      {u"/tmp/x", ERROR_NOT_SUPPORTED, ""},
      {u"\\\\server\\pipe\\x", ERROR_NOT_SUPPORTED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nimbrel::text::Utf16ToUtf8(c.name));
    std::string key;
    EXPECT_EQ(nimbrel::platform::PipeKey(c.name, &key), c.error);
    // After a refusal the content of `key` is left open, so it is compared only on success.
    if (c.error == ERROR_SUCCESS) {
      EXPECT_EQ(key, c.key);
    }
  }
}

TEST(PipeNames, EverySocketLiesDirectlyInThePrivateFolder) {
  const fs::path folder = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "brevant" / "pipe";
  // Two parts of 300 characters are far beyond what sun_path can hold, so the name has to be
  // shortened to fit. The other names hold "..x", slashes and a drive letter, and must still end
  // up as one file directly in the folder.
  const std::u16string long_part(300, u'x');
  for (const std::u16string& name : {std::u16string(u"\\\\.\\pipe\\..x\\/etc/passwd"),
                                     u"\\\\.\\pipe\\" + long_part + u"\\" + long_part,
                                     std::u16string(u"\\\\.\\pipe\\C:\\Users\\u\\Low\\Commands")}) {
    const fs::path socket = SocketOf(name);
    EXPECT_EQ(socket.parent_path(), folder);
    EXPECT_LT(socket.string().size(), sizeof(sockaddr_un::sun_path));
  }
  // Both names end in "Commands", so the file name cannot rest on the last part alone. The next
  // check shows that the folded last part still leads it: "commands-" is the first 9 characters.
  EXPECT_NE(SocketOf(u"\\\\.\\pipe\\a\\Commands"), SocketOf(u"\\\\.\\pipe\\b\\Commands"));
  EXPECT_EQ(fs::path(SocketOf(u"\\\\.\\pipe\\a\\Commands")).filename().string().substr(0, 9), "commands-");

  // Server and client must agree on what a bad name is, so both are tried with the same names and
  // must give the same error.
  for (const char16_t* refused : {u"\\\\.\\pipe\\..", u"\\\\.\\pipe\\x/../y"}) {
    EXPECT_FALSE(Serve(refused).valid());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_FALSE(Open(refused).valid());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
  EXPECT_FALSE(Open(u"/etc/passwd").valid());
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(PipeFolder, ModesAndOwnership) {
  const std::u16string name = FreshName();
  Owned server = Serve(name);
  ASSERT_TRUE(server.valid());
  nimbrel::platform::PipePath path;
  ASSERT_EQ(nimbrel::platform::ResolvePipeName(name, &path), ERROR_SUCCESS);
  struct stat st;
  // Looks at the socket's folder and the one above it. lstat() does not follow links, so a
  // symbolic link in place of either would fail the directory check.
  for (const fs::path& folder : {fs::path(path.socket).parent_path(), fs::path(path.socket).parent_path().parent_path()}) {
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    EXPECT_EQ(st.st_uid, geteuid());
  }
  ASSERT_EQ(lstat(path.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(lstat(path.lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  server.reset();
  EXPECT_FALSE(fs::exists(path.socket));  // the pipe is gone with its last instance
}

// Points XDG_RUNTIME_DIR (or TMPDIR) elsewhere for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv() and unsetenv() may invalidate the pointer that
    // getenv() returned.
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // `had_` tells a variable that was unset from one that was set but empty, so each goes back to
  // exactly its former state.
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  bool had_;
  std::string old_;
};

// Builds three runtime folders that differ in one thing each: "loose" has mode 0755, "linked"
// reaches a private folder through a symbolic link, and "foreign" has the right mode but another
// owner. Server and client must both refuse all that are tried, since either end would otherwise
// use a folder others can reach.
TEST(PipeFolder, RefusesAFolderThatIsNotPrivate) {
  const fs::path base = nimbrel::test::MakeTempDir("runtime");
  fs::create_directories(base / "loose" / "brevant");
  // The mode is set explicitly because create_directories() is subject to the umask, which could
  // make the folder private by chance.
  chmod((base / "loose" / "brevant").c_str(), 0755);
  fs::create_directories(base / "linked" / "elsewhere");
  chmod((base / "linked" / "elsewhere").c_str(), 0700);
  fs::create_symlink(base / "linked" / "elsewhere", base / "linked" / "brevant");
  fs::create_directories(base / "foreign" / "brevant");
  chmod((base / "foreign" / "brevant").c_str(), 0700);
  // Only root can give a folder to another user, so without root the "foreign" case is left out.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((base / "foreign" / "brevant").c_str(), 65534, 65534), 0);
  }

  for (const char* sub : {"loose", "linked", "foreign"}) {
    if (std::string(sub) == "foreign" && !root) continue;
    SCOPED_TRACE(sub);
    ScopedEnv env("XDG_RUNTIME_DIR", (base / sub).c_str());
    EXPECT_FALSE(Serve(FreshName()).valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(Open(FreshName()).valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
}

// The same missing folder means different things to the two ends. For a client there is simply no
// such pipe, ERROR_FILE_NOT_FOUND; a server has nowhere to put its socket, ERROR_PATH_NOT_FOUND.
TEST(PipeFolder, MissingRuntimeFolderMeansNoPipe) {
  ScopedEnv env("XDG_RUNTIME_DIR", (nimbrel::test::MakeTempDir("gone") / "missing").c_str());
  EXPECT_FALSE(Open(FreshName()).valid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(Serve(FreshName()).valid());
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(PipeFolder, WithoutXdgRuntimeDirUsesAPrivateTemporaryFolder) {
  const fs::path tmp = nimbrel::test::MakeTempDir("tmp");
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  // Both overrides are declared before the Pair, so the pipe closes while the variables still
  // point at the temporary folder.
  ScopedEnv tmpdir("TMPDIR", tmp.c_str());
  const std::u16string name = FreshName();
  Pair p = Connected(name);
  Send(p.client.get(), "over tmp");
  EXPECT_EQ(Receive(p.server.get()), "over tmp");
  // The user id is part of the name because a temporary folder may be shared: user 1000 gets
  // "brevant-1000", with the sockets in "pipe" below it.
  const fs::path folder = tmp / ("brevant-" + std::to_string(geteuid()));
  struct stat st;
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::path(SocketOf(name)).parent_path(), folder / "pipe");
}

TEST(Pipe, MessagesKeepTheirBoundaries) {
  Pair p = Connected();
  // All four messages are queued before the first read, so nothing but the framing keeps them
  // apart. The last, 70000 bytes, is well above the 4096 that Serve() asks for as buffer size,
  // which therefore must not act as a limit.
  for (const std::string& m : {std::string("a"), std::string(), std::string("bcd"), std::string(70000, 'z')}) {
    Send(p.server.get(), m);
  }
  EXPECT_EQ(Receive(p.client.get(), 100000), "a");
  EXPECT_EQ(Receive(p.client.get(), 100000), "");  // an empty message is a message, not the end
  EXPECT_EQ(Receive(p.client.get(), 100000), "bcd");
  EXPECT_EQ(Receive(p.client.get(), 100000), std::string(70000, 'z'));

  Send(p.client.get(), "up");
  Send(p.client.get(), "stream");
  EXPECT_EQ(Receive(p.server.get()), "up");
  EXPECT_EQ(Receive(p.server.get()), "stream");
}

TEST(Pipe, LargerMessageGivesMoreDataAndTheRestFollows) {
  Pair p = Connected();
  Send(p.server.get(), "0123456789");
  Send(p.server.get(), "next");
  uint32_t error;
  EXPECT_EQ(Receive(p.client.get(), 4, &error), "0123");
  EXPECT_EQ(error, ERROR_MORE_DATA);
  // A read of 0 bytes in the middle of a message takes nothing and still reports that more is
  // there; the following read goes on at "4567".
  EXPECT_EQ(Receive(p.client.get(), 0, &error), "");
  EXPECT_EQ(error, ERROR_MORE_DATA);
  EXPECT_EQ(Receive(p.client.get(), 4, &error), "4567");
  EXPECT_EQ(error, ERROR_MORE_DATA);
  EXPECT_EQ(Receive(p.client.get(), 4, &error), "89");
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(Receive(p.client.get(), 4, &error), "next");  // the next message is untouched
  EXPECT_EQ(error, 0u);

  // A read of 0 bytes needs no buffer, for an empty message as for the
  // start of a longer one.
  Send(p.server.get(), "");
  Send(p.server.get(), "xy");
  // The first round takes the empty message and succeeds. The second and third both meet "xy" and
  // both give ERROR_MORE_DATA, because reading 0 bytes of a longer message leaves it in place.
  // `got` starts at 1 so that a count never written would be noticed.
  for (uint32_t expected : {0u, static_cast<uint32_t>(ERROR_MORE_DATA), static_cast<uint32_t>(ERROR_MORE_DATA)}) {
    Io io;
    uint32_t got = 1;
    const bool done = ReadFile(p.client.get(), nullptr, 0, &got, &io.ov);
    EXPECT_EQ(done ? 0u : GetLastError(), expected);
    EXPECT_EQ(got, 0u);
  }
  EXPECT_EQ(Receive(p.client.get(), 4, &error), "xy");

  // A pending read that gets a larger message completes with the same.
  Io io;
  char buffer[3];
  uint32_t got = 0;
  ASSERT_TRUE(ReadWaits(p.client.get(), buffer, sizeof buffer, &io.ov)) << GetLastError();
  Send(p.server.get(), "abcdef");
  // False does not mean that nothing came: the count is filled in as well, here 3, and "def" is
  // left for the next read.
  EXPECT_FALSE(GetOverlappedResult(p.client.get(), &io.ov, &got, true));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(std::string(buffer, got), "abc");
  EXPECT_EQ(Receive(p.client.get(), 10), "def");
}

// Each read takes its record whole; what its buffer cannot hold follows.
TEST(Pipe, LargeMessagesGoWholeIntoSmallAndHugeBuffers) {
  Pair p = Connected();
  std::string large(300 << 10, '\0');
  // The letters repeat every 23 bytes, which shares no factor with the buffer sizes. A piece
  // shifted by 4096 bytes would be 2 letters off, so lost or doubled blocks cannot go unnoticed.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  Send(p.server.get(), large);
  Send(p.server.get(), large);
  Send(p.server.get(), "tail");
  uint32_t error;
  EXPECT_EQ(Receive(p.client.get(), 16, &error), large.substr(0, 16));
  EXPECT_EQ(error, ERROR_MORE_DATA);
  // The buffer has room for more than the 307184 bytes left of the first message, yet must not run
  // on into the second one.
  EXPECT_EQ(Receive(p.client.get(), 1 << 20, &error), large.substr(16));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(Receive(p.client.get(), 5 << 20, &error), large);  // a buffer above the largest message
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(Receive(p.client.get(), 5 << 20, &error), "tail");
  EXPECT_EQ(error, 0u);

  // Around 4 KiB, where small records are copied whole.
  struct Case {
    uint32_t message, buffer;
  };
  // Equal sizes must not report more data: 4096 into 4096 is complete, while 4097 into 4096 leaves
  // 1 byte. With 8192 into 4095 the remainder is 4097 bytes, itself above the 4 KiB mark.
  for (const Case& c : {Case{4096, 4096}, Case{4097, 4096}, Case{4096, 4097}, Case{4097, 4097}, Case{8192, 4095}}) {
    SCOPED_TRACE(std::to_string(c.message) + " into " + std::to_string(c.buffer));
    const std::string message = large.substr(0, c.message);
    Send(p.client.get(), message);
    EXPECT_EQ(Receive(p.server.get(), c.buffer, &error), message.substr(0, c.buffer));
    if (c.message <= c.buffer) {
      EXPECT_EQ(error, 0u);
      continue;
    }
    EXPECT_EQ(error, ERROR_MORE_DATA);
    EXPECT_EQ(Receive(p.server.get(), c.message, &error), message.substr(c.buffer));
    EXPECT_EQ(error, 0u);
  }
}

// Records that no end of this layer sends, from a raw socket on the pipe:
// each is refused whole and the next message reads as sent.
TEST(Pipe, ForeignRecordsAreRefusedWhole) {
  const std::u16string name = FreshName();
  Io accepting;
  Owned server = ServeAccepting(name, &accepting);
  const sockaddr_un address = AddressOf(name);
  // SOCK_SEQPACKET keeps record boundaries, so one send() below arrives as one record.
  int raw = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(raw, 0);
  ASSERT_EQ(connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(WaitForSingleObject(accepting.ov.hEvent, 5000), WAIT_OBJECT_0);
  auto send_raw = [raw](const std::string& record) {
    return send(raw, record.data(), record.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(record.size());
  };
  // A record starts with this byte and the message follows it; "after" is sent as 6 bytes and read
  // as 5.
  const char mark = 1;

  ASSERT_TRUE(send_raw("\x02unmarked"));
  ASSERT_TRUE(send_raw(std::string(1, mark) + "after"));
  uint32_t error;
  Receive(server.get(), 64, &error);
  // The refused record is used up by the failing read. If it stayed queued, or left a remainder,
  // the next read would not give "after".
  EXPECT_EQ(error, ERROR_INVALID_DATA);
  EXPECT_EQ(Receive(server.get(), 64), "after");

  // Above 4 MiB: only where the system lets a socket send such a record.
  int buffer = 16 << 20;
  setsockopt(raw, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // The message is 4194305 bytes, one above 4 MiB, with the mark in front. The system may cap the
  // send buffer and refuse such a record, in which case the checks below are skipped.
  std::string over(std::string(1, mark) + std::string((4 << 20) + 1, 'o'));
  if (send_raw(over)) {
    Receive(server.get(), 16, &error);
    EXPECT_EQ(error, ERROR_INVALID_DATA);
    // Sent a second time so that the refusal is seen with a tiny buffer and with a large one; it
    // must depend on the record and not on the room offered.
    ASSERT_TRUE(send_raw(over));
    Receive(server.get(), 6 << 20, &error);  // a buffer that would hold it
    EXPECT_EQ(error, ERROR_INVALID_DATA);
    ASSERT_TRUE(send_raw(std::string(1, mark) + "next"));
    EXPECT_EQ(Receive(server.get(), 64), "next");
  }
  close(raw);
}

TEST(Pipe, OverlappedReadTimesOutAndIsCancelledWithoutLoss) {
  Pair p = Connected();
  Io io;
  char buffer[16];
  uint32_t got = 0;
  ASSERT_TRUE(ReadWaits(p.client.get(), buffer, sizeof buffer, &io.ov)) << GetLastError();
  EXPECT_FALSE(GetOverlappedResult(p.client.get(), &io.ov, &got, false));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  EXPECT_EQ(WaitForSingleObject(io.ov.hEvent, 50), WAIT_TIMEOUT);
  // Cancelling is itself a completion: the record gets ERROR_OPERATION_ABORTED and the event is
  // signalled, so that waiters wake. A second cancel then finds nothing pending.
  EXPECT_TRUE(CancelIoEx(p.client.get(), &io.ov));
  EXPECT_FALSE(GetOverlappedResult(p.client.get(), &io.ov, &got, true));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(WaitForSingleObject(io.ov.hEvent, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(CancelIoEx(p.client.get(), &io.ov));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

  Send(p.server.get(), "after");  // the cancelled read took nothing
  EXPECT_EQ(Receive(p.client.get()), "after");
}

TEST(Pipe, PendingReadEndsWhenAnotherThreadCloses) {
  Pair p = Connected();
  Owned closing(CreateEventW(nullptr, true, false, nullptr));
  Owned interrupt(CreateEventW(nullptr, true, false, nullptr));
  Io io;
  char buffer[16];
  uint32_t got = 0;
  ASSERT_TRUE(ReadWaits(p.client.get(), buffer, sizeof buffer, &io.ov)) << GetLastError();

  // An interrupt raised elsewhere ends the wait; the read stays pending.
  std::thread raiser([&] {
    Sleep(20);
    SetEvent(interrupt.get());
  });
  HANDLE waits[3] = {io.ov.hEvent, interrupt.get(), closing.get()};
  // The result gives the position in `waits`, so the interrupt at index 1 must come back as
  // WAIT_OBJECT_0 + 1. The read at index 0 would win if it had been completed by mistake.
  EXPECT_EQ(WaitForMultipleObjectsEx(3, waits, false, INFINITE, true), WAIT_OBJECT_0 + 1);
  raiser.join();
  EXPECT_FALSE(GetOverlappedResult(p.client.get(), &io.ov, &got, false));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  // The event is manual-reset; left set, it would end the second wait at once, before anything was
  // closed.
  ResetEvent(interrupt.get());

  // Close from another thread: cancel everything, then the closing event.
  std::thread closer([&] {
    Sleep(20);
    // A null record cancels all pending operations on the handle. It has to come before the handle
    // is closed, and it signals the read's event before `closing` is set, so the waiter may wake
    // for either of the two.
    EXPECT_TRUE(CancelIoEx(p.client.get(), nullptr));
    SetEvent(closing.get());
    p.client.reset();
  });
  uint32_t woken = WaitForMultipleObjectsEx(3, waits, false, INFINITE, true);
  EXPECT_TRUE(woken == WAIT_OBJECT_0 || woken == WAIT_OBJECT_0 + 2) << woken;
  // The other thread changes `p.client` and the record, so it must be finished before the outcome
  // is looked at.
  closer.join();
  EXPECT_EQ(io.ov.Internal, ERROR_OPERATION_ABORTED);  // the handle is closed; the record holds the outcome
}

TEST(Pipe, ServerGoingAwayBreaksThePipe) {
  Pair p = Connected();
  Io io;
  char buffer[16];
  uint32_t got = 0;
  Send(p.server.get(), "last words");
  EXPECT_EQ(Receive(p.client.get()), "last words");
  ASSERT_TRUE(ReadWaits(p.client.get(), buffer, sizeof buffer, &io.ov)) << GetLastError();
  Send(p.server.get(), "queued");
  // The server closes right after sending, before the client has looked at its read. The queued
  // message has to win over the end of the connection.
  p.server.reset();
  EXPECT_TRUE(GetOverlappedResult(p.client.get(), &io.ov, &got, true));
  EXPECT_EQ(std::string(buffer, got), "queued");  // what was sent before the end is still read

  uint32_t error;
  // With the queue empty the two directions report the end differently: a read gives
  // ERROR_BROKEN_PIPE and a write ERROR_NO_DATA. An empty message, by contrast, is a read that
  // succeeds with 0 bytes.
  Receive(p.client.get(), 16, &error);
  EXPECT_EQ(error, ERROR_BROKEN_PIPE);
  Io write;
  EXPECT_FALSE(WriteFile(p.client.get(), "x", 1, &got, &write.ov));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
}

TEST(Pipe, ServerInstanceServesOneClientAfterAnother) {
  const std::u16string name = FreshName();
  // Takes one instance through its whole cycle: listening, connected, client gone, disconnected,
  // connected again. A call made in the wrong state names that state in its error, and
  // DisconnectNamedPipe is the only way from a lost client back to accepting.
  Owned server = Serve(name);
  uint32_t got = 0;
  char buffer[8];
  EXPECT_FALSE(ReadFile(server.get(), buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);

  Io connect;
  ASSERT_FALSE(ConnectNamedPipe(server.get(), &connect.ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  Owned first = Open(name);
  ASSERT_TRUE(first.valid());
  EXPECT_EQ(WaitForSingleObject(connect.ov.hEvent, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(server.get(), &connect.ov, &got, false));
  Send(first.get(), "one");
  EXPECT_EQ(Receive(server.get()), "one");

  first.reset();
  uint32_t error;
  Receive(server.get(), 8, &error);
  EXPECT_EQ(error, ERROR_BROKEN_PIPE);
  EXPECT_FALSE(ConnectNamedPipe(server.get(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);  // the old client must be disconnected first
  EXPECT_TRUE(DisconnectNamedPipe(server.get()));
  EXPECT_FALSE(ReadFile(server.get(), buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);

  Owned second = Open(name);
  ASSERT_TRUE(second.valid());
  EXPECT_FALSE(ConnectNamedPipe(server.get(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);  // it was already waiting: a good connection
  Send(second.get(), "two");
  EXPECT_EQ(Receive(server.get()), "two");
  EXPECT_TRUE(DisconnectNamedPipe(server.get()));
  Receive(second.get(), 8, &error);
  EXPECT_EQ(error, ERROR_BROKEN_PIPE);

  // Only the server end can disconnect; for a client handle the call does not apply.
  EXPECT_FALSE(DisconnectNamedPipe(second.get()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST(Pipe, SynchronousCallsBlockUntilDone) {
  const std::u16string name = FreshName();
  // Neither end is opened as overlapped and all calls pass a null OVERLAPPED. The sleeps in the
  // client thread give the server time to block, first in the connect and then in the read.
  Owned server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0,
                                0, 0, nullptr));
  ASSERT_TRUE(server.valid());
  std::thread client([&] {
    Sleep(30);
    Owned c = Open(name, 0);
    ASSERT_TRUE(c.valid());
    Sleep(30);
    uint32_t written = 0;
    EXPECT_TRUE(WriteFile(c.get(), "sync", 4, &written, nullptr));
    char reply[8];
    uint32_t got = 0;
    EXPECT_TRUE(ReadFile(c.get(), reply, sizeof reply, &got, nullptr));
    EXPECT_EQ(std::string(reply, got), "ack");
  });
  // Blocks until the client comes (or finds it already there).
  EXPECT_TRUE(ConnectNamedPipe(server.get(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) << GetLastError();
  char buffer[8];
  uint32_t got = 0;
  EXPECT_TRUE(ReadFile(server.get(), buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "sync");
  EXPECT_TRUE(WriteFile(server.get(), "ack", 3, &got, nullptr));
  client.join();
}

TEST(Pipe, OpenAndProbeErrors) {
  const std::u16string name = FreshName();
  EXPECT_FALSE(Open(name).valid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A pipe that does not exist is reported as missing and not as a timeout, even though 5000 ms
  // were allowed.
  EXPECT_FALSE(WaitNamedPipeW(name.c_str(), 5000));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // A socket left behind by a server that died is no pipe; a new server takes its place.
  int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  const sockaddr_un address = AddressOf(name);
  ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(stale);
  EXPECT_FALSE(Open(name).valid());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(WaitNamedPipeA(nimbrel::text::Utf16ToUtf8(name).c_str(), 0));

  Owned server = Serve(name, 2);
  ASSERT_TRUE(server.valid()) << GetLastError();
  EXPECT_TRUE(WaitNamedPipeW(name.c_str(), 0));
  Owned second = Serve(name, 2);
  EXPECT_TRUE(second.valid());
  // Two of two instances exist, so a third is ERROR_PIPE_BUSY. Asking to be the first instance
  // gives ERROR_ACCESS_DENIED instead, which shows that this check comes before the count.
  EXPECT_FALSE(Serve(name, 2).valid());
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  EXPECT_FALSE(Serve(name, 2, FILE_FLAG_FIRST_PIPE_INSTANCE).valid());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  Owned client(CreateFileA(nimbrel::text::Utf16ToUtf8(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr));
  ASSERT_TRUE(client.valid());
  Io io;
  uint32_t got;
  EXPECT_FALSE(WriteFile(client.get(), "x", 1, &got, &io.ov));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // opened for reading only

  // The fault hook refuses before anything is touched.
  win::testing::SetPipeFaultHook([](std::string_view call, std::u16string_view) {
    return call == "CreateFileW" ? ERROR_PIPE_BUSY : kSemTimeout;
  });
  EXPECT_FALSE(Open(name).valid());
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  EXPECT_FALSE(WaitNamedPipeW(name.c_str(), 5000));
  EXPECT_EQ(GetLastError(), kSemTimeout);
  win::testing::SetPipeFaultHook({});
  EXPECT_TRUE(Open(name).valid());
}

TEST(Pipe, PeerCheckHookRefusesTheServerAfterConnecting) {
  const std::u16string name = FreshName();
  Io accepting;
  Owned server = ServeAccepting(name, &accepting);
  // Only the peer check fails here. Connecting goes through first, so the server's pending connect
  // completes, and the client then drops the connection and reports the refusal.
  win::testing::SetPipeFaultHook([](std::string_view call, std::u16string_view) {
    return call == "PeerCheck" ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  });
  EXPECT_FALSE(Open(name).valid());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  win::testing::SetPipeFaultHook({});
  // The server had its client and lost it without a byte.
  ASSERT_EQ(WaitForSingleObject(accepting.ov.hEvent, 5000), WAIT_OBJECT_0);
  uint32_t error;
  EXPECT_EQ(Receive(server.get(), 16, &error), "");
  EXPECT_EQ(error, ERROR_BROKEN_PIPE);
}

// Writes 64 KiB messages until one has to wait (the reader reads nothing);
// answers how many went at once. `pending` holds the one that waits.
int FillUntilAWriteWaits(HANDLE h, const std::string& chunk, Io* pending) {
  // The limit turns a pipe that never fills up into a test failure instead of an endless loop:
  // 10000 messages of 64 KiB are about 655 million bytes. `chunk` must outlive the write that is
  // left pending.
  for (int sent = 0; sent < 10000; ++sent) {
    uint32_t written = 0;
    if (!WriteFile(h, chunk.data(), static_cast<uint32_t>(chunk.size()), &written, &pending->ov)) {
      EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
      // The waiting write is not counted. If three went at once and the fourth waits, the answer
      // is 3 and the reader has 4 messages to take, which is why callers loop while `i <= sent`.
      return sent;
    }
    // The finished write left its outcome in the record, so it is cleared and given its event
    // again before it is reused.
    std::memset(&pending->ov, 0, sizeof pending->ov);
    pending->ov.hEvent = pending->event.get();
  }
  ADD_FAILURE() << "no write ever had to wait";
  return 0;
}

// Nobody waits for the operation's event: the layer's own thread completes
// it, also after a wait for it gave up (its turn at the socket is over).
TEST(Pipe, PendingOperationsCompleteWithoutAWaiter) {
  const std::string chunk(65536, 'c');
  for (bool waited_first : {false, true}) {
    SCOPED_TRACE(waited_first ? "after a wait timed out" : "never waited for");
    // In the second round a 20 ms wait is made and must time out before the other end acts, so the
    // waiting thread has stopped looking after the operation by the time it can complete.
    auto give_up_a_wait = [&](Io& io) {
      if (waited_first) {
        EXPECT_EQ(WaitForSingleObject(io.ov.hEvent, 20), WAIT_TIMEOUT);
      }
    };
    uint32_t got = 0;

    // Connects: two instances of one pipe wait on its shared listener.
    const std::u16string name = FreshName();
    Owned servers[2];
    Io connects[2];
    for (int i = 0; i < 2; ++i) {
      servers[i] = Owned(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 2, 0, 0, 0, nullptr));
      ASSERT_TRUE(servers[i].valid()) << GetLastError();
      ASSERT_FALSE(ConnectNamedPipe(servers[i].get(), &connects[i].ov));
      ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
      give_up_a_wait(connects[i]);
    }
    // Which client lands on which instance is not fixed, so the checks only ask that both connects
    // complete.
    Owned clients[2] = {Open(name), Open(name)};
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(clients[i].valid());
      EXPECT_TRUE(GetOverlappedResult(servers[i].get(), &connects[i].ov, &got, true)) << GetLastError();
    }

    // A read.
    Pair p = Connected();
    Io read;
    char buffer[16];
    ASSERT_TRUE(ReadWaits(p.client.get(), buffer, sizeof buffer, &read.ov)) << GetLastError();
    give_up_a_wait(read);
    Send(p.server.get(), "late");
    ASSERT_TRUE(GetOverlappedResult(p.client.get(), &read.ov, &got, true)) << GetLastError();
    EXPECT_EQ(std::string(buffer, got), "late");

    // A write into a full socket.
    Io write;
    const int sent = FillUntilAWriteWaits(p.client.get(), chunk, &write);
    give_up_a_wait(write);
    for (int i = 0; i <= sent; ++i) EXPECT_EQ(Receive(p.server.get(), 65536).size(), chunk.size());
    ASSERT_TRUE(GetOverlappedResult(p.client.get(), &write.ov, &got, true)) << GetLastError();
    EXPECT_EQ(got, chunk.size());
  }
}

// A read is left to the wait for its event; whoever else looks for its
// outcome still sees it complete.
TEST(Pipe, PendingReadCompletesForEveryWayOfWaiting) {
  Pair p = Connected();
  char buffer[16];
  uint32_t got = 0;

  // A wait that began before the read was issued, on the event it will use.
  Io io;
  // Starts as WAIT_FAILED, so a waiter that never stored a result cannot pass for a signalled
  // event.
  std::atomic<uint32_t> woken{WAIT_FAILED};
  std::thread waiter([&] { woken = WaitForSingleObject(io.ov.hEvent, 10000); });
  Sleep(50);  // lets the wait begin first; the test holds in either order
  ASSERT_TRUE(ReadWaits(p.client.get(), buffer, sizeof buffer, &io.ov)) << GetLastError();
  Send(p.server.get(), "early");
  waiter.join();
  EXPECT_EQ(woken.load(), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(p.client.get(), &io.ov, &got, false));
  EXPECT_EQ(std::string(buffer, got), "early");

  // Asking for the outcome without waiting, again and again.
  Io asked;
  ASSERT_TRUE(ReadWaits(p.client.get(), buffer, sizeof buffer, &asked.ov)) << GetLastError();
  EXPECT_FALSE(GetOverlappedResult(p.client.get(), &asked.ov, &got, false));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  std::thread sender([&] {
    Sleep(20);
    Send(p.server.get(), "polled");
  });
  bool done = false;
  // Up to 10000 rounds with 1 ms of sleep allow at least ten seconds. The loop never touches the
  // event, so asking for the outcome has to be enough to see the read complete.
  for (int i = 0; i < 10000 && !done; ++i) {
    done = GetOverlappedResult(p.client.get(), &asked.ov, &got, false);
    if (!done) Sleep(1);
  }
  sender.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(std::string(buffer, got), "polled");

  // One event for reads on two pipes: a wait on it drives the pipe that
  // named it last, and the other's read still completes.
  Pair other = Connected();
  Io shared;
  // A second record that borrows the first one's event. A signal then tells only that one of the
  // two reads has ended, so the outcome is asked for by record.
  OVERLAPPED second{};
  second.hEvent = shared.ov.hEvent;
  char other_buffer[16];
  ASSERT_TRUE(ReadWaits(p.client.get(), buffer, sizeof buffer, &shared.ov)) << GetLastError();
  ASSERT_TRUE(ReadWaits(other.client.get(), other_buffer, sizeof other_buffer, &second)) << GetLastError();
  Send(p.server.get(), "first pipe");
  EXPECT_EQ(WaitForSingleObject(shared.ov.hEvent, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(p.client.get(), &shared.ov, &got, false));
  EXPECT_EQ(std::string(buffer, got), "first pipe");
  // Nothing was sent on the other pipe, so its read is still pending and the cancel must find it.
  // The read has to end here because its record and buffer go out of scope before the pipe's
  // handles close.
  EXPECT_TRUE(CancelIoEx(other.client.get(), &second));
}

// A thread that waits for a pending read polls the socket for what the pipe
// needed when its wait began; a write that has to wait later still goes out.
TEST(Pipe, WriteGoesOutWhileAWaitPollsForARead) {
  Pair p = Connected();
  Io read;
  char buffer[16];
  uint32_t got = 0;
  ASSERT_TRUE(ReadWaits(p.client.get(), buffer, sizeof buffer, &read.ov)) << GetLastError();

  // Fills the client's socket until a write waits, then takes every
  // message on the server, the waiting one too, and only then answers.
  Io write;
  std::thread writer([&] {
    Sleep(50);  // lets the wait below begin first; the test holds in either order
    // The pending write still refers to this buffer after the helper returns. The loop below takes
    // all `sent + 1` messages, the waiting one included, before the thread ends and the buffer
    // goes.
    const std::string chunk(65536, 'w');
    const int sent = FillUntilAWriteWaits(p.client.get(), chunk, &write);
    for (int i = 0; i <= sent; ++i) {
      Io io;
      std::string message(65536, '\0');
      uint32_t size = 0;
      // Waits with a time limit where Receive() would wait without one, so a write that never goes
      // out is reported with its message number instead of hanging the test.
      if (!ReadFile(p.server.get(), message.data(), 65536, &size, &io.ov)) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        ASSERT_EQ(WaitForSingleObject(io.ov.hEvent, 10000), WAIT_OBJECT_0) << "message " << i << " never came";
        ASSERT_TRUE(GetOverlappedResult(p.server.get(), &io.ov, &size, false));
      }
      EXPECT_EQ(size, chunk.size());
    }
    // The answer goes out only after the last message has arrived. The main thread's wait can thus
    // end well only if the delayed write was sent while that wait was running.
    Send(p.server.get(), "all here");
  });
  EXPECT_EQ(WaitForSingleObject(read.ov.hEvent, 20000), WAIT_OBJECT_0);
  writer.join();
  ASSERT_TRUE(GetOverlappedResult(p.client.get(), &read.ov, &got, false));
  EXPECT_EQ(std::string(buffer, got), "all here");
  EXPECT_TRUE(GetOverlappedResult(p.client.get(), &write.ov, &got, false));
}

TEST(Pipe, TooLargeMessageIsRefusedWhole) {
  Pair p = Connected();
  // 8 MiB is twice the largest message. The write must fail at once and not become pending, set
  // `written` from 1 to 0, and leave nothing on the socket that would disturb "small".
  std::string huge(8 << 20, 'h');
  Io io;
  uint32_t written = 1;
  EXPECT_FALSE(WriteFile(p.client.get(), huge.data(), static_cast<uint32_t>(huge.size()), &written, &io.ov));
  EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
  EXPECT_EQ(written, 0u);
  Send(p.client.get(), "small");
  EXPECT_EQ(Receive(p.server.get()), "small");
}

TEST(PipeSecurity, DescriptorsAndWhatAServerTakes) {
  struct Case {
    const char* sddl;
    uint32_t parse_error;   // 0: parses
    uint32_t create_error;  // CreateNamedPipeW with it
  };
  // S-1-22-1-<uid> is the form of SID that Samba uses for Unix users; user 1000 is S-1-22-1-1000.
  const std::string user = "S-1-22-1-" + std::to_string(getuid());
  const std::string own = "O:" + user + "D:(A;;GRGW;;;" + user + ")S:(ML;;NW;;;LW)";
  const std::string everyone = "O:" + user + "D:(A;;GA;;;WD)";
  const std::string deny_other = "D:P(D;;GA;;;S-1-22-1-65534)(A;OICI;0x1F01FF;;;" + user + ")";
  // Parsing and creating are judged apart: a descriptor may be well formed and still be refused by
  // the server. In these cases a grant to the own user passes, also beside a denial for someone
  // else, while a grant to everyone or to the system account, or no DACL, is ERROR_NOT_SUPPORTED.
  // The strings above must outlive the table, which holds only pointers to them.
  const Case cases[] = {
      {own.c_str(), 0, 0},
      {deny_other.c_str(), 0, 0},
      {everyone.c_str(), 0, ERROR_NOT_SUPPORTED},
      {"O:S-1-5-18D:(A;;GA;;;SY)", 0, ERROR_NOT_SUPPORTED},
      {"O:BA", 0, ERROR_NOT_SUPPORTED},  // no DACL: everyone
      {"D:(A;;GR;;;S-1-x)", ERROR_INVALID_SID, 0},
      {"D:(A;;QQ;;;WD)", ERROR_INVALID_PARAMETER, 0},
      {"D:(X;;GA;;;WD)", ERROR_INVALID_PARAMETER, 0},
      {"S:(A;;GA;;;WD)", ERROR_INVALID_PARAMETER, 0},
      {"D:(A;;GA;;;WD", ERROR_INVALID_PARAMETER, 0},
      {"O:WDO:WD", ERROR_INVALID_PARAMETER, 0},
      {"", ERROR_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sddl);
    void* descriptor = nullptr;
    uint32_t size = 0;
    bool parsed = ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl, SDDL_REVISION_1, &descriptor, &size);
    EXPECT_EQ(parsed ? 0u : GetLastError(), c.parse_error);
    if (!parsed) continue;
    EXPECT_GT(size, std::strlen(c.sddl));
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, false};
    Owned server(CreateNamedPipeW(FreshName().c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                  1, 0, 0, 0, &attributes));
    EXPECT_EQ(server.valid() ? 0u : GetLastError(), c.create_error);
    LocalFree(descriptor);
  }
  void* descriptor = nullptr;
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA(own.c_str(), 2, &descriptor, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);

  // Plain SDDL text passed where a converted descriptor belongs. The server has to tell the two
  // apart and refuse; the array is longer than its text and filled with zeros, so there are
  // readable bytes behind it.
  char not_a_descriptor[64] = "O:WD";
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), not_a_descriptor, false};
  EXPECT_FALSE(Owned(CreateNamedPipeW(FreshName().c_str(), PIPE_ACCESS_DUPLEX,
                                      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0, 0, 0, &attributes))
                   .valid());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
}

// In a forked child: become `uid` for the peer credentials while keeping
// root's file access (fsuid 0), so the child can still reach the private
// folder. Only system calls, as a child of a threaded process must.
bool BecomeOtherUser(uid_t uid) {
  // The group goes first, because after the user change the process may no longer set it. The
  // saved ids stay 0, which is what allows setfsuid(0) afterwards; that call must come last, as
  // changing the effective user also changes the file system user.
  if (setresgid(uid, uid, 0) != 0 || setresuid(uid, uid, 0) != 0) return false;
  setfsuid(0);
  // setfsuid() reports no errors and returns the previous value, so a call with the invalid id -1
  // changes nothing and reads back what is in force.
  return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == 0;
}

// Gives the exit code, 128 plus the signal number if the child was killed (137 for SIGKILL), or -1
// if it could not be waited for. Only a normal exit with code 0 gives 0.
int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PipePeers, ClientRefusesAServerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  const std::u16string name = FreshName();
  const std::string path = SocketOf(name);
  const sockaddr_un address = AddressOf(name);
  // Carries one byte from the child once it listens, so the parent does not open the name before
  // there is a server.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit 0: a client came and sent nothing; 1: it sent something.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    // The socket is bound while the child is still root, so the file itself looks right. Only the
    // credentials of the listening peer show the other user. The child leaves through _exit() so
    // that none of the parent's exit handlers run in it.
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(10);
    if (!BecomeOtherUser(65534) || listen(fd, 4) != 0) _exit(11);  // listen() fixes the peer credentials
    if (write(ready[1], "r", 1) != 1) _exit(12);
    pollfd wait_client{fd, POLLIN, 0};
    if (poll(&wait_client, 1, 5000) != 1) _exit(13);
    int conn = accept(fd, nullptr, nullptr);
    if (conn < 0) _exit(14);
    char byte;
    pollfd wait_data{conn, POLLIN, 0};
    if (poll(&wait_data, 1, 2000) != 1) _exit(15);
    // poll() also wakes for a closed connection; recv() then returns 0, meaning that the client
    // left without sending a byte.
    _exit(recv(conn, &byte, 1, 0) == 0 ? 0 : 1);
  }
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  close(ready[0]);
  close(ready[1]);
  EXPECT_FALSE(Open(name).valid());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(WaitChild(child), 0);
  // The raw server does not remove its socket file, so the test does.
  unlink(path.c_str());
}

TEST(PipePeers, ServerDropsAClientOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const std::u16string name = FreshName();
  Io accepting;
  Owned server = ServeAccepting(name, &accepting);
  const sockaddr_un address = AddressOf(name);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit 0: the server closed the connection without a word.
    if (!BecomeOtherUser(65534)) _exit(10);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(11);
    // A well-formed record, mark byte and one letter, so that the refusal can only come from the
    // user. The result of send() is ignored because the server may already have closed the
    // connection.
    char record[2] = {1, 'x'};
    send(fd, record, sizeof record, MSG_NOSIGNAL);
    pollfd end{fd, POLLIN, 0};
    if (poll(&end, 1, 5000) != 1) _exit(12);
    char byte;
    _exit(recv(fd, &byte, 1, 0) <= 0 ? 0 : 13);
  }
  EXPECT_EQ(WaitChild(child), 0);
  // The refused client must not use up the pending connect: the same operation then completes for
  // the real client, without a new ConnectNamedPipe call.
  EXPECT_EQ(WaitForSingleObject(accepting.ov.hEvent, 0), WAIT_TIMEOUT);  // still waiting for a real client
  Owned client = Open(name);
  ASSERT_TRUE(client.valid());
  EXPECT_EQ(WaitForSingleObject(accepting.ov.hEvent, 5000), WAIT_OBJECT_0);
  Send(client.get(), "mine");
  EXPECT_EQ(Receive(server.get()), "mine");  // the other user's record never arrived
}

}  // namespace
