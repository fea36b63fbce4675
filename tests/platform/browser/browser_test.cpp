// The headless WebBrowser control against raw TLS servers: redirect hops one
// by one with BeforeNavigate2 each, cancels, refused schemes and too many
// hops, failures, and navigations ended by a new one or by the window.
#include "platform/browser/browser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/utf.h"
#include "platform/winhttp/winhttp.h"
#include "tests/support/ConnectProxy.h"
#include "tests/support/RawTlsServer.h"
#include "tests/support/RegistryTestUtil.h"
#include "tests/support/TestPki.h"

namespace {

using nimbrel::test::RawConnection;
using nimbrel::test::RawTlsServer;
using nimbrel::text::Utf16ToUtf8;
using nimbrel::text::Utf8ToUtf16;

// Every event as one line; BeforeNavigate2 cancels URLs ending in
// `cancel_suffix`.
class Recorder : public win::DWebBrowserEvents2 {
 public:
  void BeforeNavigate2(const char16_t* url, bool* cancel) override {
    const std::string u = Utf16ToUtf8(url);
    events.push_back("before " + u);
    // An empty suffix would compare equal to the end of any string, so without the first test the
    // default recorder would cancel the very first navigation. The length test keeps the
    // subtraction below from wrapping when the URL is shorter than the suffix.
    if (!cancel_suffix.empty() && u.size() >= cancel_suffix.size() &&
        u.compare(u.size() - cancel_suffix.size(), cancel_suffix.size(), cancel_suffix) == 0) {
      *cancel = true;
      // A cancelled navigation brings no DocumentComplete, so the wait has to be ended here;
      // otherwise PumpUntilDone would run to its full 20 seconds and report failure.
      done = true;
    }
  }
  void NavigateComplete2(const char16_t* url) override { events.push_back("complete " + Utf16ToUtf8(url)); }
  void DocumentComplete(const char16_t* url) override {
    events.push_back("document " + Utf16ToUtf8(url));
    done = true;
  }
  // Leaves `done` alone because a failed navigation still raises NavigateComplete2 and
  // DocumentComplete afterwards. Ending the wait here could cut those two lines off the recorded
  // events.
  void NavigateError(const char16_t* url, uint32_t error) override {
    events.push_back("error " + Utf16ToUtf8(url) + " " + std::to_string(error));
  }

  std::vector<std::string> events;
  std::string cancel_suffix;
  // Nothing sets this back to false. Once a document has completed, PumpUntilDone returns at once
  // for later navigations on the same Host, so those need a PumpUntil with a condition of their
  // own.
  bool done = false;
};

// A host window on the test's thread with a recorder advised.
class Host {
 public:
  // Uses EXPECT throughout because gtest's ASSERT macros return from the function, which a
  // constructor does not allow. Execution therefore goes on after a failure, hence the null check
  // before Advise.
  Host() {
    EXPECT_TRUE(win::AtlAxWinInit());
    window_ = win::CreateWindowExW(0, win::kAtlAxWinClassName, u"", 0, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                                   nullptr);
    EXPECT_NE(window_, nullptr);
    EXPECT_EQ(win::AtlAxGetControl(window_, &browser_), win::S_OK);
    uint32_t cookie = 0;
    if (browser_ != nullptr) {
      EXPECT_EQ(browser_->Advise(&recorder, &cookie), win::S_OK);
    }
  }
  ~Host() { Destroy(); }
  // May be called twice: clearing `window_` makes the destructor's call do nothing after an
  // explicit one. The destructor body runs before the members are destroyed, so `recorder` is
  // still alive while the window goes down.
  void Destroy() {
    if (window_ != nullptr) win::DestroyWindow(window_);
    window_ = nullptr;
  }
  // Starts the navigation and returns; its events are recorded once the caller pumps. A failed
  // ASSERT leaves this helper but not the test that called it.
  void Navigate(const std::string& url) { ASSERT_EQ(browser_->Navigate2(Utf8ToUtf16(url).c_str()), win::S_OK); }
  // Pumps the thread's messages until `done` (20 s at most).
  static bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) win::PumpMessages(20);
    // Asks once more instead of returning false at the deadline, so a condition met during the
    // last pump still counts as success.
    return done();
  }
  bool PumpUntilDone() {
    return PumpUntil([this] { return recorder.done; });
  }

  Recorder recorder;
  win::HWND window() const { return window_; }
  win::IWebBrowser2* browser() const { return browser_; }

 private:
  win::HWND window_ = nullptr;
  win::IWebBrowser2* browser_ = nullptr;
};

// `extra` goes in front of Content-Length as it stands, so it must be empty or whole header lines,
// each with its own CRLF, like "Set-Cookie: s=1; Path=/\r\n".
std::string Redirect(int status, const std::string& location, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location + "\r\n" + extra +
         "Content-Length: 0\r\n\r\n";
}

std::string Page(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The full text a request must have, since the table compares whole requests. A Cookie header or a
// fragment in the target would break the match, which is how the first case shows that neither is
// sent.
std::string Get(const RawTlsServer& server, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
}

struct NavigationCase {
  const char* what;
  std::vector<std::string> answers;  // one a connection; the last repeats
  std::string start;                 // "U" stands for the server's https origin
  std::string cancel_suffix;
  uint32_t send_fault;               // WinHttpSendRequest fails with it
  std::vector<std::string> events;   // "U" as above
  std::vector<std::string> targets;  // what the server got, in order
};

std::string Expand(std::string text, const std::string& origin) {
  for (size_t at; (at = text.find('U')) != std::string::npos && (at == 0 || text[at - 1] == ' ');) {
    text.replace(at, 1, origin);
  }
  return text;
}

TEST(Browser, NavigationTable) {
  // Trace of the redirect limit: /a is fetched, then /next ten times, making eleven requests. The
  // eleventh answer redirects again, and that hop gets an error instead of another
  // BeforeNavigate2.
  std::vector<std::string> ten_more;
  for (int i = 0; i < 10; ++i) ten_more.push_back("before U/next");
  std::vector<std::string> loop_events = {"before U/a"};
  loop_events.insert(loop_events.end(), ten_more.begin(), ten_more.end());
  for (const char* e : {"error U/next 12156", "complete U/next", "document U/next"}) loop_events.push_back(e);
  std::vector<std::string> loop_targets = {"/a"};
  for (int i = 0; i < 10; ++i) loop_targets.push_back("/next");

  // The URL in an error line depends on what failed. A refused scheme names the refused target,
  // which gets no "before" line; a Location that cannot be parsed names the page that sent it.
  // Fragments stay in the events but not in the targets: "c?x=1#top" after /b is reported as
  // U/c?x=1#top and requested as /c?x=1.
  const NavigationCase cases[] = {
      {"redirects are hops, each resolved against the last; no cookie goes back",
       {Redirect(302, "/b", "Set-Cookie: s=1; Path=/\r\n"), Redirect(301, "c?x=1#top"), Page(200, "hello")},
       "U/a",
       "",
       0,
       {"before U/a", "before U/b", "before U/c?x=1#top", "complete U/c?x=1#top", "document U/c?x=1#top"},
       {"/a", "/b", "/c?x=1"}},
      {"an error status is a document", {Page(404, "gone")}, "U/a", "", 0,
       {"before U/a", "complete U/a", "document U/a"}, {"/a"}},
      {"a redirect without a Location is a document", {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"}, "U/a",
       "", 0, {"before U/a", "complete U/a", "document U/a"}, {"/a"}},
      {"a cancel ends the navigation before the hop", {Redirect(302, "/b"), Page(200, "never")}, "U/a", "/b", 0,
       {"before U/a", "before U/b"}, {"/a"}},
      {"a hop to http is refused", {Redirect(302, "http://127.0.0.1:9/plain")}, "U/a", "", 0,
       {"before U/a", "error http://127.0.0.1:9/plain 12006", "complete http://127.0.0.1:9/plain",
        "document http://127.0.0.1:9/plain"},
       {"/a"}},
      {"http from the start is never fetched", {Page(200, "x")}, "http://127.0.0.1:9/a", "", 0,
       {"error http://127.0.0.1:9/a 12006", "complete http://127.0.0.1:9/a", "document http://127.0.0.1:9/a"},
       {}},
      {"an eleventh redirect is refused", {Redirect(302, "/next")}, "U/a", "", 0, loop_events, loop_targets},
      {"a Location that makes no URL", {Redirect(302, "https://[::1")}, "U/a", "", 0,
       {"before U/a", "error U/a 12005", "complete U/a", "document U/a"}, {"/a"}},
      {"a transport failure", {Page(200, "x")}, "U/a", "", win::ERROR_WINHTTP_CANNOT_CONNECT,
       {"before U/a", "error U/a 12029", "complete U/a", "document U/a"}, {}},
  };
  for (const NavigationCase& c : cases) {
    SCOPED_TRACE(c.what);
    // One script per answer, and the last one serves further connections too, so a single
    // Redirect(302, "/next") is enough for the whole eleven-request case.
    std::vector<RawTlsServer::Script> scripts;
    for (const std::string& a : c.answers) scripts.push_back(nimbrel::test::Answer(a));
    RawTlsServer server(scripts, nimbrel::test::TlsOptions());
    ASSERT_TRUE(server.ok());
    const std::string origin = server.Url("");
    // The hook is set before the navigation starts and taken away after Destroy has joined it, so
    // it covers the whole navigation and does not leak into the next case. Calls other than
    // WinHttpSendRequest get 0 and proceed normally.
    if (c.send_fault != 0) {
      const uint32_t fault = c.send_fault;
      win::testing::SetWinHttpFaultHook(
          [fault](std::string_view call) { return call == "WinHttpSendRequest" ? fault : 0u; });
    }
    Host host;
    host.recorder.cancel_suffix = c.cancel_suffix;
    host.Navigate(Expand(c.start, origin));
    EXPECT_TRUE(host.PumpUntilDone());
    host.Destroy();  // joins the navigation: nothing further can happen
    win::testing::SetWinHttpFaultHook(nullptr);

    std::vector<std::string> expected;
    for (const std::string& e : c.events) expected.push_back(Expand(e, origin));
    EXPECT_EQ(host.recorder.events, expected);
    std::vector<std::string> requests;
    for (const std::string& t : c.targets) requests.push_back(Get(server, t));
    EXPECT_EQ(server.Requests(), requests);
  }
}

// A hop the server never answers holds nothing up: a new navigation ends
// it, and so does destroying the window, at once.
TEST(Browser, StalledHopEndsWithANewNavigationOrTheWindow) {
  // Scripts are used in connection order, so the navigations below must connect as /slow, /fast,
  // /stall.
  RawTlsServer server({[](RawConnection& c) {
                         c.ReadRequest();
                         c.Stall(20000);
                       },
                       nimbrel::test::Answer(Page(200, "fast")), [](RawConnection& c) {
                         c.ReadRequest();
                         c.Stall(20000);
                       }},
                      nimbrel::test::TlsOptions());
  ASSERT_TRUE(server.ok());
  Host host;
  host.Navigate(server.Url("/slow"));
  // Waiting for the request to reach the server makes sure the hop is really in progress when it
  // is replaced. Pumping is part of that, as the hop does not connect until its BeforeNavigate2
  // has been delivered.
  ASSERT_TRUE(Host::PumpUntil([&] { return server.Requests().size() == 1; }));
  host.Navigate(server.Url("/fast"));
  ASSERT_TRUE(host.PumpUntilDone());
  // The replaced navigation leaves just its "before" line: no error, complete or document event
  // for /slow.
  EXPECT_EQ(host.recorder.events,
            (std::vector<std::string>{"before " + server.Url("/slow"), "before " + server.Url("/fast"),
                                      "complete " + server.Url("/fast"), "document " + server.Url("/fast")}));

  host.Navigate(server.Url("/stall"));
  // `done` is still true from /fast, so PumpUntilDone would return immediately; the third request
  // marks the stalled hop instead.
  ASSERT_TRUE(Host::PumpUntil([&] { return server.Requests().size() == 3; }));
  const auto start = std::chrono::steady_clock::now();
  host.Destroy();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Four events from before plus "before" for /stall; destroying the window adds none.
  EXPECT_EQ(host.recorder.events.size(), 5u);
}

// Events come only from the window thread's message loop, and the control
// answers only that thread.
TEST(Browser, EventsArriveThroughTheLoopOfTheWindowsThread) {
  RawTlsServer server({nimbrel::test::Answer(Page(200, "x"))}, nimbrel::test::TlsOptions());
  Host host;
  host.Navigate(server.Url("/a"));
  // Without a loop the first hop waits for its BeforeNavigate2.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Together with the zero connections below, this shows that the control contacts no server until
  // the handler has had its chance to cancel.
  EXPECT_TRUE(host.recorder.events.empty());
  EXPECT_EQ(server.Connections(), 0);
  ASSERT_TRUE(host.PumpUntilDone());
  EXPECT_EQ(host.recorder.events.size(), 3u);

  // Starts as S_OK so that the check fails unless the call on the other thread really returned the
  // wrong-thread error. The join makes reading it here free of a race.
  win::HRESULT elsewhere = win::S_OK;
  std::thread([&] { elsewhere = host.browser()->Navigate2(u"https://127.0.0.1/"); }).join();
  EXPECT_EQ(elsewhere, win::RPC_E_WRONG_THREAD);
  EXPECT_EQ(host.browser()->Navigate2(nullptr), win::E_INVALIDARG);
  EXPECT_EQ(host.browser()->Unadvise(999), win::E_INVALIDARG);

  win::HWND plain = win::CreateWindowExW(0, u"Static", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  // A non-null marker, not a usable pointer: the null check after the failed call then proves that
  // AtlAxGetControl cleared the output.
  win::IWebBrowser2* none = reinterpret_cast<win::IWebBrowser2*>(1);
  EXPECT_EQ(win::AtlAxGetControl(plain, &none), win::E_FAIL);
  EXPECT_EQ(none, nullptr);
  win::DestroyWindow(plain);
}

TEST(Browser, HopsGoThroughTheUsersProxy) {
  const std::u16string kKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  nimbrel::test::ConnectProxy proxy;
  ASSERT_TRUE(proxy.ok());
  // Both values must be in place before the navigation starts. The checks between here and their
  // removal do not leave the test on failure, so later tests do not inherit this proxy.
  nimbrel::test::SetDword(win::HKEY_CURRENT_USER, kKey, u"ProxyEnable", 1);
  nimbrel::test::SetText(win::HKEY_CURRENT_USER, kKey, u"ProxyServer", Utf8ToUtf16(proxy.Address()));
  RawTlsServer server({nimbrel::test::Answer(Page(200, "via proxy"))}, nimbrel::test::TlsOptions());
  Host host;
  host.Navigate(server.Url("/p"));
  EXPECT_TRUE(host.PumpUntilDone());
  host.Destroy();
  nimbrel::test::DeleteValue(win::HKEY_CURRENT_USER, kKey, u"ProxyEnable");
  nimbrel::test::DeleteValue(win::HKEY_CURRENT_USER, kKey, u"ProxyServer");
  // HTTPS through a proxy is tunnelled, so the proxy sees the host and port but not the path /p.
  // The document event below then shows that the page came back.
  EXPECT_EQ(proxy.RequestLines(),
            std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1"});
  EXPECT_EQ(host.recorder.events.back(), "document " + server.Url("/p"));
}

}  // namespace
