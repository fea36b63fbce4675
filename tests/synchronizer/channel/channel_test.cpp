/*
 * Runs the channel and its message type against a raw server that shares the test's process and
 * reads or writes single records, so both the bytes on the wire and the errors can be checked. The
 * server has to exist before the channel opens, and opening finishes before the server accepts,
 * which lets one thread do both. Failures are compared as exception texts. Some tests install a
 * pipe fault hook that holds for the whole process, and they clear it again before they end.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe/PipeName.h"
#include "platform/pipe/pipe.h"
#include "platform/system/system.h"
#include "platform/text/utf.h"
#include "synchronizer/channel/CMessage.h"
#include "synchronizer/channel/CMessageException.h"
#include "synchronizer/channel/CSharedMemoryChannel.h"
#include "tests/synchronizer/support/RawPipeServer.h"

namespace {

using nimbrel::test::FreshChannelName;
using nimbrel::test::RawFrame;
using nimbrel::test::RawPipeServer;

// The base constructor is given no name, so this override is how the channel learns which pipe to
// open. It must return the same name the server was built with.
class TestChannel : public CSharedMemoryChannel {
 public:
  explicit TestChannel(std::string name, ChannelInterruptSignal* signal = nullptr)
      : CSharedMemoryChannel(signal, 0), name_(std::move(name)) {}
  std::string GetName() const override { return name_; }

 private:
  std::string name_;
};

// Lays a number out low byte first, whatever the host's own order: 0x11000 becomes 00 10 01 00.
// The explicit length 4 keeps the zero bytes, at which a plain C string would end.
std::string Word(uint32_t w) {
  const char b[4] = {static_cast<char>(w), static_cast<char>(w >> 8), static_cast<char>(w >> 16),
                     static_cast<char>(w >> 24)};
  return std::string(b, 4);
}

// What a receive throws, or "" for none.
std::string Failure(const std::function<void()>& run) {
  // Other exception types pass through and fail the test. Opens and sends are run through here
  // too, not just receives.
  try {
    run();
  } catch (const KQException& e) {
    return e.getMessage().getUtf8();
  }
  return "";
}

// A channel connected to its own raw server.
struct Connected {
  // The members are built in the order name, server, channel, because Open() needs a server to
  // connect to, and they are destroyed in reverse. Gtest's ASSERT macros cannot be used in a
  // constructor, so a failed connection is reported but the test body still runs.
  explicit Connected(const std::string& hint) : name(FreshChannelName(hint)), server(name), channel(name) {
    EXPECT_TRUE(server.ok());
    EXPECT_TRUE(channel.Open());
    EXPECT_TRUE(server.Accept(10000));
  }
  std::string name;
  RawPipeServer server;
  TestChannel channel;
};

TEST(MessageFrame, ReceivedFramesTable) {
  const std::string magic = Word(0xFFFE00FF), v10 = Word(0x10000), v11 = Word(0x11000);
  struct Case {
    const char* what;
    std::vector<std::string> records;
    const char* failure;  // "" for a frame that reads
    // Rows that fail leave these at 0, since the loop stops before comparing them.
    uint32_t type = 0, size = 0, version = 0, extra = 0;
    std::string payload = "";  // without the added NUL
  };
  // Each string is one record and one field, in the order magic, version, extra word, sender,
  // type, length, payload. A size counts the NUL added on receipt, so "hello" gives 5 + 1 = 6. The
  // length 0 row sends type 8 but expects 0, the value of a new message. The largest length is the
  // one where adding the NUL would wrap a 32-bit size to 0, so the cap has to apply first.
  const Case cases[] = {
      {"version 0x11000", {magic, v11, Word(7), Word(4242), Word(8), Word(5), "hello"}, "", 8, 6, 0x11000, 7, "hello"},
      {"version 0x10000 has no extra word", {magic, v10, Word(4242), Word(9), Word(2), "hi"}, "", 9, 3, 0x10000, 0,
       "hi"},
      {"length 0 leaves the message as it was", {magic, v11, Word(0), Word(1), Word(8), Word(0), ""}, "", 0, 0,
       0x11000, 0, ""},
      {"bad magic", {Word(0x12345678)}, "Invalid Message Header"},
      {"bad version", {magic, Word(0x12000)}, "Unsupported version"},
      {"short record", {magic.substr(0, 3)}, "Message field of wrong size"},
      {"long record", {magic + "x"}, "Message field of wrong size"},
      {"payload shorter than its length", {magic, v10, Word(1), Word(8), Word(6), "short"},
       "Message field of wrong size"},
      {"payload longer than its length", {magic, v10, Word(1), Word(8), Word(4), "longer"},
       "Message field of wrong size"},
      {"length over the cap", {magic, v10, Word(1), Word(8), Word(1025)}, "Message too long"},
      {"largest length", {magic, v10, Word(1), Word(8), Word(0xFFFFFFFF)}, "Message too long"},
      {"peer closes mid-frame", {magic, v11}, "CInterruptedException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connected p("frames");
    p.channel.SetMaxMessageLength(1024);
    // Everything is written before the receive starts, so a failing row depends on its records and
    // not on timing.
    for (const std::string& record : c.records) ASSERT_TRUE(p.server.Write(record));
    // Chosen by the row's text: if that is reworded, the server stays connected and the row ends
    // in a timeout instead.
    if (std::string(c.what) == "peer closes mid-frame") p.server.Disconnect();
    CMessage message;
    EXPECT_EQ(Failure([&] { p.channel.ReceiveWithTimeout(message, 10000); }), c.failure);
    if (*c.failure != '\0') continue;
    EXPECT_EQ(message.type(), c.type);
    EXPECT_EQ(message.size(), c.size);
    EXPECT_EQ(message.version(), c.version);
    EXPECT_EQ(message.extra(), c.extra);
    EXPECT_EQ(message.text(), c.payload);
    // With length 0 there is no last byte to look at, and the sender is not the one sent.
    if (c.size > 0) {
      EXPECT_EQ(message.data()[c.size - 1], '\0');
      EXPECT_EQ(message.sender(), 4242u);  // kept as sent, never checked
    }
    // The next frame reads whole: nothing of this one was left behind.
    ASSERT_TRUE(p.server.WriteFrame(8, "next?a=1"));
    CMessage next;
    p.channel.ReceiveWithTimeout(next, 10000);
    EXPECT_EQ(next.text(), "next?a=1");
  }
}

TEST(MessageFrame, SentFramesTable) {
  struct Case {
    const char* what;
    uint32_t version;
    std::string payload;
    // One entry for each record. The payload goes out without a NUL, so "GetId?url=x" takes 11
    // bytes, and version 0x10000 has one word of four bytes fewer.
    std::vector<uint32_t> sizes;
  };
  const Case cases[] = {
      {"version 0x11000: seven messages", 0x11000, "GetId?url=x", {4, 4, 4, 4, 4, 4, 11}},
      {"version 0x10000: six", 0x10000, "abc", {4, 4, 4, 4, 4, 3}},
      {"an empty payload is still a message", 0x11000, "", {4, 4, 4, 4, 4, 4, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connected p("sent");
    CMessage message(2, c.payload.data(), static_cast<uint32_t>(c.payload.size()));
    message.set_version(c.version);
    p.channel.SendWithTimeout(message, 10000);
    RawFrame frame;
    ASSERT_TRUE(p.server.ReadFrame(&frame, 10000));
    EXPECT_EQ(frame.record_sizes, c.sizes);
    EXPECT_EQ(frame.magic, 0xFFFE00FFu);
    EXPECT_EQ(frame.version, c.version);
    EXPECT_EQ(frame.extra, 0u);
    EXPECT_EQ(frame.sender, win::GetCurrentProcessId());
    EXPECT_EQ(frame.type, 2u);
    EXPECT_EQ(frame.length, c.payload.size());
    EXPECT_EQ(frame.payload, c.payload);
  }

  Connected p("unsupported");
  CMessage message(2, "x", 1);
  message.set_version(0x12000);
  // The version is checked before the first record goes out; a later check would leave the peer
  // with half a frame.
  EXPECT_EQ(Failure([&] { p.channel.Send(message); }), "Unsupported version");
  std::string record;
  uint32_t error = 0;
  EXPECT_FALSE(p.server.Read(&record, 100, &error));  // nothing was written
  // The read ran out its 100 ms. A closed channel would have given ERROR_BROKEN_PIPE, so the
  // refusal also keeps the connection.
  EXPECT_EQ(error, win::ERROR_OPERATION_ABORTED);
}

TEST(MessageFrame, ConstructorRules) {
  CMessage empty;
  EXPECT_EQ(empty.type(), 0u);
  EXPECT_EQ(empty.sender(), win::GetCurrentProcessId());
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.version(), 0x11000u);
  CMessage text(2, "abc", 3);
  // A message built here counts just its own bytes, unlike a received one, whose size includes the
  // added NUL.
  EXPECT_EQ(text.size(), 3u);
  EXPECT_EQ(text.text(), "abc");
  // A null pointer overrides the stated length, so nobody reads 5 bytes from nowhere.
  CMessage invalid(2, nullptr, 5);
  EXPECT_EQ(invalid.size(), 0u);
  EXPECT_EQ(invalid.data(), nullptr);
}

TEST(Channel, AbsentAndStalePipesAreNoChannel) {
  const std::string name = FreshChannelName("absent");
  TestChannel channel(name);
  EXPECT_EQ(Failure([&] { channel.Open(); }), "CMessageNoChannelException");
  EXPECT_FALSE(channel.IsOpen());

  // A socket left behind by a synchronizer that died.
  nimbrel::platform::PipePath path;
  ASSERT_EQ(nimbrel::platform::ResolvePipeName(nimbrel::text::Utf8ToUtf16("\\\\.\\pipe\\" + name), &path), 0u);
  int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.socket.c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Closing a bound socket leaves its file in place. The path therefore exists but nobody listens,
  // which must look the same as no pipe at all.
  close(stale);
  EXPECT_EQ(Failure([&] { channel.Open(); }), "CMessageNoChannelException");
  // Binding to an existing path fails, so the file has to go before the server below takes the
  // same name.
  unlink(path.socket.c_str());

  // A server that has gone.
  auto server = std::make_unique<RawPipeServer>(name);
  ASSERT_TRUE(channel.Open());
  EXPECT_TRUE(channel.Open());  // already open: nothing more
  channel.Close();
  channel.Close();  // twice is harmless
  server.reset();
  EXPECT_EQ(Failure([&] { channel.Open(); }), "CMessageNoChannelException");
  CMessage message;
  // Without a connection, receive and send throw the same exception as when they are interrupted.
  EXPECT_EQ(Failure([&] { channel.Receive(message); }), "CInterruptedException");
  EXPECT_EQ(Failure([&] { channel.Send(CMessage(2, "x", 1)); }), "CInterruptedException");
}

// The busy count is process-wide and never reset, so all busy cases live
// in this one test.
TEST(Channel, BusyOpens) {
  const std::string name = FreshChannelName("busy");
  RawPipeServer server(name);
  TestChannel channel(name);
  channel.SetBusyWait(100);
  // Above 0 it counts down the busy answers still to give, 0 lets opens through, and -1 keeps the
  // pipe busy for good.
  int busy_answers = 2;
  bool wait_fails = false;
  // A nonzero result stands for the call's error; 0 lets the real call run. The hook refers to
  // locals of this test, so it must be cleared before they go.
  win::testing::SetPipeFaultHook([&](std::string_view call, std::u16string_view) -> uint32_t {
    if (call == "CreateFileW" && busy_answers != 0) {
      if (busy_answers > 0) --busy_answers;
      return win::ERROR_PIPE_BUSY;
    }
    if (call == "WaitNamedPipeW" && wait_fails) return 121;
    return 0;
  });
  // Busy for a moment, then free: opened.
  EXPECT_TRUE(channel.Open());
  channel.Close();
  // Busy for good while the pipe exists: the wait gives up after its time.
  busy_answers = -1;
  EXPECT_EQ(Failure([&] { channel.Open(); }), "CTimeOutException");
  wait_fails = true;
  EXPECT_EQ(Failure([&] { channel.Open(); }), "CTimeOutException");
  // The same failing wait as just before, but with a different error: the count kept from the
  // earlier opens decides which one is thrown. A busy open added above would move that switch.
  EXPECT_EQ(Failure([&] { channel.Open(); }), "Problem Opening channel, all pipe instances are busy");
  EXPECT_FALSE(channel.IsOpen());
  win::testing::SetPipeFaultHook({});
}

TEST(Channel, ServerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
  const std::string name = FreshChannelName("peer");
  RawPipeServer server(name);
  TestChannel channel(name);
  win::testing::SetPipeFaultHook([](std::string_view call, std::u16string_view) {
    return call == "PeerCheck" ? win::ERROR_ACCESS_DENIED : 0u;
  });
  EXPECT_EQ(Failure([&] { channel.Open(); }), "Problem Opening channel");
  win::testing::SetPipeFaultHook({});
  EXPECT_FALSE(channel.IsOpen());
  // The connection itself was made before the peer was refused, so it can still be accepted.
  ASSERT_TRUE(server.Accept(10000));
  std::string record;
  uint32_t error = 0;
  EXPECT_FALSE(server.Read(&record, 10000, &error));
  // The end of the connection is the first thing the server reads; a record sent before the check
  // would have been returned instead.
  EXPECT_EQ(error, win::ERROR_BROKEN_PIPE);
}

TEST(Channel, CloseFromAnotherThreadEndsABlockedReceive) {
  Connected p("close");
  std::string failure;
  std::thread reader([&] {
    CMessage message;
    failure = Failure([&] { p.channel.Receive(message); });
  });
  // Whether the close comes before or during the read, the read is interrupted.
  p.channel.Close();
  // The reader writes the text without a lock, so it may be read only after the join.
  reader.join();
  EXPECT_EQ(failure, "CInterruptedException");
  EXPECT_FALSE(p.channel.IsOpen());
}

TEST(Channel, TimeOutCancelsTheReadAndLeavesTheChannelOpen) {
  Connected p("timeout");
  CMessage message;
  EXPECT_EQ(Failure([&] { p.channel.ReceiveWithTimeout(message, 20); }), "CTimeOutException");
  EXPECT_TRUE(p.channel.IsOpen());
  ASSERT_TRUE(p.server.WriteFrame(8, "after?x=1"));
  // A read still pending from the timeout would swallow the first record of this frame, and the
  // rest would no longer parse.
  p.channel.ReceiveWithTimeout(message, 10000);
  EXPECT_EQ(message.text(), "after?x=1");
}

TEST(Channel, PeerClosingInterruptsAPendingRead) {
  Connected p("peerclose");
  std::string failure;
  std::thread reader([&] {
    CMessage message;
    failure = Failure([&] { p.channel.Receive(message); });
  });
  p.server.Disconnect();
  reader.join();
  EXPECT_EQ(failure, "CInterruptedException");
  EXPECT_TRUE(p.channel.IsOpen());  // the caller closes it
}

TEST(Channel, InterruptSignalEndsWaitsAndOpens) {
  // Declared before the channel, which is handed its address, so that it outlives it.
  ChannelInterruptSignal signal;
  const std::string name = FreshChannelName("signal");
  RawPipeServer server(name);
  TestChannel channel(name, &signal);
  ASSERT_TRUE(channel.Open());
  std::string failure;
  std::thread reader([&] {
    CMessage message;
    failure = Failure([&] { channel.Receive(message); });
  });
  // It may come before the reader has begun to wait. The signal stays raised, so the receive ends
  // either way.
  signal.Raise();
  reader.join();
  EXPECT_EQ(failure, "CInterruptedException");
  // Needed for the next check, since opening a channel that is already open simply returns true.
  channel.Close();
  EXPECT_FALSE(channel.Open());  // interrupted: no channel, and no exception
  EXPECT_FALSE(channel.IsOpen());
}

TEST(Channel, SendReceiveIsOneExchange) {
  Connected p("exchange");
  std::thread peer([&] {
    RawFrame frame;
    ASSERT_TRUE(p.server.ReadFrame(&frame, 10000));
    // The request went out with the default version 0x11000 and is answered in 0x10000: the two
    // directions need not match.
    p.server.WriteFrame(2, "OK?echo=" + frame.payload, 0x10000);
  });
  CMessage response;
  p.channel.SendReceive(CMessage(2, "Ping", 4), response, 10000);
  peer.join();
  EXPECT_EQ(response.text(), "OK?echo=Ping");
}

}  // namespace
