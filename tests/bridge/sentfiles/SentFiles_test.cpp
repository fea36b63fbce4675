// The sent-files page and the messaging request through the bridge, against
// the services stand-in; the jump request's exact bytes on a raw TLS server.
// What the shell would open is recorded by a small opener script.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/shell.h"
#include "platform/text/utf.h"
#include "runtime/settings/RegistrySettings.h"
#include "standins/services/Sha256.h"
#include "tests/bridge/common/SendTestEnvironment.h"
#include "tests/identity/common/DataManagerTestPeer.h"
#include "tests/support/RawTlsServer.h"
#include "tests/support/RegistryTestUtil.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestPki.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::test::Answer;
using nimbrel::test::Bridge;
using nimbrel::test::Dm;
using nimbrel::test::Server;

constexpr char kJumpPath[] = "/send/v1/parvue/jump_to_browser_url";
// These are the exact 23 bytes of the body, blanks included. AnswerTable compares their hash, and
// the wire test expects a Content-Length of 23, so a change of spacing has to be made there as
// well.
constexpr char kJumpBody[] = "{ \"url\": \"/sentfiles\" }";

std::u16string Wide(const std::string& s) { return nimbrel::text::Utf8ToUtf16(s); }

// Stands for the browser: appends each address it is handed to a file.
class Opener {
 public:
  Opener() {
    dir_ = nimbrel::test::MakeTempDir("opener");
    const fs::path script = dir_ / "opener";
    // "$0.log" is the script's own path with ".log" added, the file that Opened reads. "$*" puts
    // all arguments on one line, and ">>" keeps earlier lines. The stream is a temporary and
    // closes at the end of this statement, so the script is complete before it is made executable
    // and used.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$0.log\"\n";
    fs::permissions(script, fs::perms::owner_all);
    win::testing::SetUrlOpener(script.string());
  }
  // Takes the script out of use when the test ends, also when a failed ASSERT leaves it early.
  ~Opener() { win::testing::SetUrlOpener(""); }

  // The addresses opened so far, waiting until there are `count`.
  std::vector<std::string> Opened(size_t count) {
    std::vector<std::string> lines;
    // The script runs as a process of its own and may write after the call has returned, hence the
    // polling: at most 1000 rounds of 10 ms, about 10 seconds. When the time is up the lines found
    // so far are returned, and the caller's check of the count fails.
    for (int i = 0; i < 1000; ++i) {
      // Each round reads the file again from its start, so the lines of the round before have to
      // go. As long as the log does not exist the stream fails to open and the list stays empty.
      lines.clear();
      std::ifstream in(dir_ / "opener.log");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      // More lines than asked for are all returned, so a caller that expects one address also sees
      // a surplus one.
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

 private:
  fs::path dir_;
};

class SentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::test::ResetSendState();
    nimbrel::test::ConnectOrFail();
    // Connecting may send requests of its own; clearing afterwards lets the tests count only what
    // they cause.
    Server().log().Clear();
  }
  void TearDown() override { nimbrel::test::ResetSendState(); }
};

// The one address the stand-in hands out is opened; every other answer, and
// every address that is no https page, opens nothing and gives 1.
TEST_F(SentFilesTest, AnswerTable) {
  Opener opener;
  // A usable address is not enough by itself: the row with status 500 carries an https one and is
  // still refused. The other rows with status 200 lack a uri or name one that must not be opened,
  // down to an https address with 64 << 10, that is 65,536 characters after its host.
  const struct {
    const char* what;
    int status;
    std::string body;
  } kRefused[] = {
      {"200 without uri", 200, R"({"url":"https://127.0.0.1/x"})"},
      {"an empty uri", 200, R"({"uri":""})"},
      {"401", 401, nimbrel::test::ErrorBody("Unauthorized")},
      {"500 with a uri", 500, R"({"uri":"https://127.0.0.1/x"})"},
      {"not JSON", 200, "<html>https://127.0.0.1/x</html>"},
      {"a file", 200, R"({"uri":"file:///etc/passwd"})"},
      {"a script", 200, R"j({"uri":"javascript:alert(document.cookie)"})j"},
      {"http", 200, R"({"uri":"http://127.0.0.1/web/jump"})"},
      {"a local program", 200, R"({"uri":"/usr/bin/id"})"},
      {"a relative address", 200, R"({"uri":"web/jump?token=1"})"},
      {"controls", 200, R"({"uri":"https://127.0.0.1/x\u001b]8;;\u0007"})"},
      {"non-ASCII", 200, R"({"uri":"https://127.0.0.1/\u00e4"})"},
      {"a huge one", 200, R"({"uri":"https://127.0.0.1/)" + std::string(64 << 10, 'a') + R"("})"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.what);
    Server().faults().Clear();
    Server().faults().Add(Answer("POST", kJumpPath, c.status, c.body));
    EXPECT_EQ(Bridge().OpenSentFilesPage(), kSendFailed);
  }
  Server().faults().Clear();

  // Last, so that anything opened before shows in the record too.
  ASSERT_EQ(Bridge().OpenSentFilesPage(), kSendOk);
  const std::vector<std::string> opened = opener.Opened(1);
  // An address opened by a refused case would have been appended before this one, and would make
  // the count 2 or stand in first place.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].rfind(Server().BaseUrl() + "/web/jump?token=", 0), 0u) << opened[0];

  const auto sent = Server().log().Matching("POST", kJumpPath);
  // 13 refused cases and the good one make 14 requests: each call sends exactly one, and neither
  // the 401 nor the 500 is tried again.
  ASSERT_EQ(sent.size(), std::size(kRefused) + 1);
  for (const auto& request : sent) {
    // The body is compared by its hash, so one changed byte is enough to fail.
    EXPECT_EQ(request.body_sha256, nimbrel::services::Sha256::Hex(kJumpBody));
    EXPECT_EQ(request.Header("Authorization"), "Bearer " + Dm()->Snapshot().access_token);
  }
}

TEST_F(SentFilesTest, PreChecksAndLaunchFailure) {
  // The opener is replaced by a missing program further down; this object's destructor takes that
  // setting back as well.
  Opener opener;
  nimbrel::test::ForceOffline();
  // Being offline is found before anything is sent and has a code of its own, so the log stays
  // empty.
  EXPECT_EQ(Bridge().OpenSentFilesPage(), kSendNetworkUnavailable);
  EXPECT_EQ(Server().log().Size(), 0u);
  nimbrel::test::ForceOnline();

  // Empties the base behind the manager's back while the rest of the connection stays. The call
  // must stop at this with its own code and must not send to an address without a host.
  COrviaDataManagerTestPeer::Edit([](COrviaDataManager::Fields& f) { f.send_api_base.clear(); });
  EXPECT_EQ(Bridge().OpenSentFilesPage(), kSendEmptyBaseUri);
  EXPECT_EQ(Server().log().Matching("POST", kJumpPath).size(), 0u);
  // Undoes the edit, so that the last step gets as far as the launch.
  nimbrel::test::ResetSendState();
  nimbrel::test::ConnectOrFail();

  // The shell cannot start the browser: no success.
  win::testing::SetUrlOpener((nimbrel::test::MakeTempDir("none") / "missing").string());
  // The request goes out and is answered as usual; only the start of the program fails. The one
  // POST counted below shows that the failure comes after the answer and does not cause a second
  // request.
  EXPECT_EQ(Bridge().OpenSentFilesPage(), kSendFailed);
  EXPECT_EQ(Server().log().Matching("POST", kJumpPath).size(), 1u);
}

// The request as it leaves: the four headers and nothing else, the
// one-member body; the answer's address opened as it came.
TEST_F(SentFilesTest, TheJumpRequestOnTheWire) {
  Opener opener;
  // This address is only handed to the opener and never fetched, so nothing needs to listen on
  // port 1. It differs from the server's own address, which shows that the answer's text is what
  // gets opened.
  const std::string answer = R"({"uri":"https://127.0.0.1:1/web/jump?token=one-time"})";
  nimbrel::test::RawTlsServer server({nimbrel::test::Answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                            "Content-Length: " +
                                                            std::to_string(answer.size()) + "\r\n\r\n" + answer)},
                                     nimbrel::test::TlsOptions());
  ASSERT_TRUE(server.ok());
  const std::string base = server.Url("/send/v1/");
  // Points the manager at the raw server. The base ends in "/send/v1/", and the rest of the jump
  // path is added to it.
  COrviaDataManagerTestPeer::Edit([&](COrviaDataManager::Fields& f) { f.send_api_base = base; });
  // Gives the x-api-client-id header a known value for the comparison below.
  Dm()->SetApiClientId("Host_Client_7");

  ASSERT_EQ(Bridge().OpenSentFilesPage(), kSendOk);
  EXPECT_EQ(opener.Opened(1), std::vector<std::string>{"https://127.0.0.1:1/web/jump?token=one-time"});
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request model sends its headers sorted by name, case ignored.
  EXPECT_EQ(requests[0], "POST /send/v1/parvue/jump_to_browser_url HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(server.port()) +
                             "\r\nAccept: application/vnd.brevant.veltrix+json;version=1\r\n"
                             "Authorization: Bearer " + Dm()->Snapshot().access_token +
                             "\r\nContent-Type: application/json\r\nx-api-client-id: Host_Client_7\r\n"
                             "Content-Length: 23\r\n\r\n" + kJumpBody);
  Dm()->SetApiClientId("");
}

class MessagingTest : public ::testing::Test {
 protected:
  // Unlike the fixture above, this one does not connect: the messaging request carries no token
  // and needs only the base address that each test writes to the registry.
  void SetUp() override {
    nimbrel::test::ResetSendState();
    Server().log().Clear();
  }
  void TearDown() override {
    // Removes the base that the tests wrote, so that it does not outlast them in the user's
    // registry.
    nimbrel::test::DeleteValue(win::HKEY_CURRENT_USER, u"Software\\Brevant\\Brevant Folinar\\ZD\\Pellwick",
                               u"tMessagingServiceURL");
    nimbrel::test::ResetSendState();
  }
};

// The path follows the base's own path, whatever it holds: the request goes
// to the messaging host, without a token.
TEST_F(MessagingTest, PathsStayBelowTheBase) {
  const std::string with_slash = Server().MessagingBase();  // ".../ipm/"
  const std::string without_slash = with_slash.substr(0, with_slash.size() - 1);
  const struct {
    const char* what;
    std::string base;
    std::string path;
    std::string target;  // "": nothing sent, and the answer false
  } kCases[] = {
      {"a plain path", with_slash, "v1/messages?locale=en_us&surface=outlook", "/ipm/v1/messages?locale=en_us&surface=outlook"},
      {"the base gets its slash", without_slash, "v1/messages", "/ipm/v1/messages"},
      {"an authority in the path", without_slash, "@evil.example/x", "/ipm/@evil.example/x"},
      {"an empty path", with_slash, "", "/ipm/"},
      {"a line break", with_slash, "v1\r\nX-Evil: 1", ""},
      {"a blank", with_slash, "v1 x", ""},
      {"an http base", "http://" + with_slash.substr(8), "v1", ""},
      {"no base", "", "v1", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Server().log().Clear();
    // The value has to be deleted here, since the case before has left its own base in the
    // registry.
    if (c.base.empty()) {
      nimbrel::test::DeleteValue(win::HKEY_CURRENT_USER, u"Software\\Brevant\\Brevant Folinar\\ZD\\Pellwick",
                                 u"tMessagingServiceURL");
    } else {
      WriteRegistryStrings(u"Pellwick", {{u"tMessagingServiceURL", Wide(c.base)}});
    }
    // The answer is true exactly when a request is expected to go out.
    EXPECT_EQ(Bridge().SendMessagingRequest(c.path), !c.target.empty());
    const auto sent = Server().log().Entries();
    if (c.target.empty()) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, c.target);
    // Neither the user's token nor the client ID may reach the messaging host.
    EXPECT_FALSE(sent[0].HasHeader("Authorization"));
    EXPECT_FALSE(sent[0].HasHeader("x-api-client-id"));
  }
}

// The answer is not looked at; offline nothing goes out.
TEST_F(MessagingTest, FireAndForget) {
  WriteRegistryStrings(u"Pellwick", {{u"tMessagingServiceURL", Wide(Server().MessagingBase())}});
  Server().faults().Add(Answer("GET", "/ipm/*", 500, "", 0));
  EXPECT_TRUE(Bridge().SendMessagingRequest("v1/messages"));
  // Checked without any pumping: the request has reached the server by the time the call returns,
  // and the 500 it got does not turn the answer to false.
  EXPECT_EQ(Server().log().Size(), 1u);
  Server().faults().Clear();
  Server().log().Clear();
  nimbrel::test::ForceOffline();
  // The same path and base as before, so the false comes from being offline alone.
  EXPECT_FALSE(Bridge().SendMessagingRequest("v1/messages"));
  EXPECT_EQ(Server().log().Size(), 0u);
}

}  // namespace
