/*
 * Runs the WinHttp calls against TLS servers started inside the test on the loopback address, and
 * checks the bytes the servers receive, the results the caller gets and the error code each
 * failure leaves. The network tests go through Call, which opens session, connection and request
 * in that order and closes them in reverse. A request must be sent before its response is
 * received, and received before its status or body is read. Proxy choice and URL splitting are
 * checked from tables without a network. The TLS tests open new handles for each request, so a
 * resumed session can only come from state kept outside those handles.
 */
#include "platform/winhttp/winhttp.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/utf.h"
#include "platform/winhttp/ProxyList.h"
#include "tests/support/RawTlsServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestPki.h"

namespace {

using nimbrel::test::RawConnection;
using nimbrel::test::RawTlsServer;
using nimbrel::text::Utf16ToUtf8;
using nimbrel::text::Utf8ToUtf16;

// Handles of one request, closed in reverse.
struct Call {
  // Null means "not open" to the destructor. A test that closes one of these handles itself must
  // set it to null, or it would be closed twice.
  win::HINTERNET session = nullptr, connect = nullptr, request = nullptr;
  ~Call() {
    if (request) win::WinHttpCloseHandle(request);
    if (connect) win::WinHttpCloseHandle(connect);
    if (session) win::WinHttpCloseHandle(session);
  }
  // Each step runs only if the one before it succeeded. After a failure the later handles stay
  // null, and the destructor closes whatever was opened.
  bool Open(uint16_t port, const char16_t* verb = u"GET", const char16_t* object = u"/",
            uint32_t flags = win::WINHTTP_FLAG_SECURE) {
    session = win::WinHttpOpen(u"", win::WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    connect = session ? win::WinHttpConnect(session, u"127.0.0.1", port, 0) : nullptr;
    request = connect ? win::WinHttpOpenRequest(connect, verb, object, nullptr, nullptr, nullptr, flags) : nullptr;
    return request != nullptr;
  }
  // Stops at a read of zero bytes, which is the end of the body, and also at a failed read. The
  // two look the same here, so callers that care compare the content.
  std::string Body() {
    std::string body;
    char buf[4096];
    uint32_t n = 0;
    while (win::WinHttpReadData(request, buf, sizeof buf, &n) && n > 0) body.append(buf, n);
    return body;
  }
  // Stays 0 if the query fails, which no real response has as its status. The number flag makes
  // the call write an integer in place of text, and the size tells it how much room there is.
  uint32_t Status() {
    uint32_t status = 0, size = sizeof status;
    win::WinHttpQueryHeaders(request, win::WINHTTP_QUERY_STATUS_CODE | win::WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                             &status, &size, nullptr);
    return status;
  }
};

TEST(WinHttp, GetSendsOnlyHostAndTheCallersHeaders) {
  RawTlsServer server({nimbrel::test::Answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello")},
                      nimbrel::test::TlsOptions());
  ASSERT_TRUE(server.ok());
  Call c;
  ASSERT_TRUE(c.Open(server.port(), u"GET", u"/a%2Fb?q=%20x&y"));
  // Lower-case and upper-case names in non-alphabetical order, to show that neither spelling nor
  // order is changed. The last header needs no line end of its own.
  const std::u16string headers = u"b-second: 2\r\nA-first: 1";
  ASSERT_TRUE(win::WinHttpAddRequestHeaders(c.request, headers.c_str(), static_cast<uint32_t>(headers.size()),
                                            win::WINHTTP_ADDREQ_FLAG_ADD));
  ASSERT_TRUE(win::WinHttpSendRequest(c.request, nullptr, 0, nullptr, 0, 0, 0)) << win::GetLastError();
  ASSERT_TRUE(win::WinHttpReceiveResponse(c.request, nullptr)) << win::GetLastError();
  EXPECT_EQ(c.Status(), 200u);
  EXPECT_EQ(c.Body(), "hello");
  ASSERT_EQ(server.Requests().size(), 1u);
  // The whole request is compared, so a header added by the layer, such as a User-Agent, would
  // fail the test. The escapes %2F and %20 must arrive as written: decoding them would change
  // which resource is asked for.
  EXPECT_EQ(server.Requests()[0], "GET /a%2Fb?q=%20x&y HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                       "\r\nb-second: 2\r\nA-first: 1\r\n\r\n");
}


// The proxy list and its bypass, on their own: what a request to the host
// would go through ("" direct).
TEST(WinHttp, ProxyListAndBypass) {
  // Each row gives a proxy list, a bypass list and a target, and the proxy URL that should result.
  // The requests are https, so "http=a.test:1;https=b.test:2" gives b.test, and an entry without a
  // scheme serves when no https entry does. Without a port the proxy gets 80. Malformed entries
  // are skipped and the next one is used.
  const struct {
    const char* proxy;
    const char* bypass;
    const char* host;
    uint16_t port;
    const char* expected;
  } cases[] = {
      {"proxy.test", "", "h.test", 443, "http://proxy.test:80"},
      {"proxy.test:3128", "", "h.test", 443, "http://proxy.test:3128"},
      {"HTTP://proxy.test:8080/", "", "h.test", 443, "http://proxy.test:8080"},
      {"http=a.test:1;https=b.test:2", "", "h.test", 443, "http://b.test:2"},
      {"ftp=a.test:1 , c.test:3", "", "h.test", 443, "http://c.test:3"},
      {"HTTPS=[::1]:8080", "", "h.test", 443, "http://[::1]:8080"},
      {"[::1]", "", "h.test", 443, "http://[::1]:80"},
      {"http=a.test:1", "", "h.test", 443, ""},        // nothing serves https
      {"bad\x01host:1;ok.test:2", "", "h.test", 443, "http://ok.test:2"},
      {";; ,", "", "h.test", 443, ""},
      {"p.test:1", "*.example;127.0.0.*", "127.0.0.1", 443, ""},
      {"p.test:1", "*.EXAMPLE", "www.example", 443, ""},
      {"p.test:1", "https://h.test", "H.test", 443, ""},
      {"p.test:1", "h.test:8443", "h.test", 8443, ""},
      {"p.test:1", "h.test:8443", "h.test", 443, "http://p.test:1"},
      {"p.test:1", "<local>", "intranet", 443, ""},
      {"p.test:1", "<local>", "h.test", 443, "http://p.test:1"},
      {"p.test:1", "<LOCAL>", "::1", 443, "http://p.test:1"},
      {"p.test:1", "*", "anything.test", 443, ""},
      {"p.test:1", "h*t", "h.test", 443, ""},
      {"p.test:1", "h*x", "h.test", 443, "http://p.test:1"},
  };
  // Bypass rules ignore case and allow "*" anywhere in the name. A rule with a port applies to
  // that port only: "h.test:8443" goes direct on 8443 but through the proxy on 443. "<local>"
  // covers names without a dot, such as "intranet", but not the address "::1", although that has
  // no dot either.
  for (const auto& c : cases) {
    EXPECT_EQ(nimbrel::platform::ChooseProxy(c.proxy, c.bypass, c.host, c.port), c.expected)
        << c.proxy << " / " << c.bypass << " / " << c.host << ":" << c.port;
  }
}

TEST(WinHttp, CrackUrl) {
  // In the scheme column 1 stands for http and 2 for https. The host is expected without user
  // name, password or the brackets of an IPv6 address. Among the failures, a missing or unknown
  // scheme has its own error, while a single slash, an empty host or port 70000, which is beyond
  // 65535, is an invalid URL.
  struct Case {
    const char16_t* url;
    bool ok;
    uint32_t error;
    const char16_t* host;
    uint16_t port;
    int scheme;
    const char16_t* path;
    const char16_t* extra;
  } cases[] = {
      {u"https://example.test/a/b?q=%20x#f", true, 0, u"example.test", 443, 2, u"/a/b", u"?q=%20x#f"},
      {u"http://example.test", true, 0, u"example.test", 80, 1, u"", u""},
      {u"HTTPS://u:p@127.0.0.1:8443/x", true, 0, u"127.0.0.1", 8443, 2, u"/x", u""},
      {u"https://[::1]:9/p", true, 0, u"::1", 9, 2, u"/p", u""},
      {u"ftp://example.test/", false, win::ERROR_WINHTTP_UNRECOGNIZED_SCHEME, nullptr, 0, 0, nullptr, nullptr},
      {u"https:/example.test/", false, win::ERROR_WINHTTP_INVALID_URL, nullptr, 0, 0, nullptr, nullptr},
      {u"https://:443/", false, win::ERROR_WINHTTP_INVALID_URL, nullptr, 0, 0, nullptr, nullptr},
      {u"https://h:70000/", false, win::ERROR_WINHTTP_INVALID_URL, nullptr, 0, 0, nullptr, nullptr},
      {u"no-scheme", false, win::ERROR_WINHTTP_UNRECOGNIZED_SCHEME, nullptr, 0, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.url));
    win::URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    // A length of -1 with a null pointer asks for that part to be returned as a pointer into the
    // URL and a length.
    uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<uint32_t>(-1);
    ASSERT_EQ(win::WinHttpCrackUrl(c.url, 0, 0, &uc), c.ok);
    if (!c.ok) {
      EXPECT_EQ(win::GetLastError(), c.error);
      continue;
    }
    // The length is needed to build the string: the pointer leads into the middle of the URL,
    // where no NUL ends the part. Read without it, the host of the first row would run on into the
    // path.
    EXPECT_EQ(std::u16string(uc.lpszHostName, uc.dwHostNameLength), c.host);
    EXPECT_EQ(uc.nPort, c.port);
    EXPECT_EQ(uc.nScheme, c.scheme);
    EXPECT_EQ(std::u16string(uc.lpszUrlPath, uc.dwUrlPathLength), c.path);
    EXPECT_EQ(std::u16string(uc.lpszExtraInfo, uc.dwExtraInfoLength), c.extra);
    EXPECT_GE(uc.lpszHostName, c.url);  // positions in the URL, not copies
  }
  win::URL_COMPONENTS uc{};
  // A size that does not match the structure is refused before the URL is looked at; the URL
  // itself would be valid.
  uc.dwStructSize = 100;
  EXPECT_FALSE(win::WinHttpCrackUrl(u"https://h/", 0, 0, &uc));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

TEST(WinHttp, HandlesOptionsAndAutoProxy) {
  // A value that was never handed out is reported as an invalid handle, which means handles are
  // looked up and not simply used as pointers.
  EXPECT_FALSE(win::WinHttpCloseHandle(reinterpret_cast<win::HINTERNET>(0x1234)));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  win::HINTERNET session = win::WinHttpOpen(u"", win::WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  ASSERT_TRUE(session);
  uint32_t value = 0x8;  // SSL 2 only: nothing this layer offers
  EXPECT_FALSE(win::WinHttpSetOption(session, win::WINHTTP_OPTION_SECURE_PROTOCOLS, &value, 4));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  value = 3;
  EXPECT_FALSE(win::WinHttpSetOption(session, win::WINHTTP_OPTION_REDIRECT_POLICY, &value, 4));
  // An option number the layer does not know has its own error, different from that of a known
  // option with a bad value above.
  EXPECT_FALSE(win::WinHttpSetOption(session, 31, &value, 4));
  EXPECT_EQ(win::GetLastError(), win::ERROR_WINHTTP_INVALID_OPTION);
  win::HINTERNET connect = win::WinHttpConnect(session, u"127.0.0.1", 443, 0);
  ASSERT_TRUE(connect);
  // The flags are 0, so the secure flag is missing, and the request is refused when it is opened,
  // before anything could be sent.
  EXPECT_FALSE(win::WinHttpOpenRequest(connect, u"GET", u"/", nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(win::GetLastError(), win::ERROR_WINHTTP_UNRECOGNIZED_SCHEME);  // plain http is never sent

  win::WINHTTP_AUTOPROXY_OPTIONS options{};
  win::WINHTTP_PROXY_INFO info{};
  options.dwFlags = win::WINHTTP_AUTOPROXY_CONFIG_URL;
  options.lpszAutoConfigUrl = u"https://wpad.test/proxy.pac";
  // Neither way of finding a proxy automatically is provided. Each fails with the error that fits
  // it, so a caller can treat this like a network where no script was found.
  EXPECT_FALSE(win::WinHttpGetProxyForUrl(session, u"https://h/", &options, &info));
  EXPECT_EQ(win::GetLastError(), win::ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
  options.dwFlags = win::WINHTTP_AUTOPROXY_AUTO_DETECT;
  EXPECT_FALSE(win::WinHttpGetProxyForUrl(session, u"https://h/", &options, &info));
  EXPECT_EQ(win::GetLastError(), win::ERROR_WINHTTP_AUTODETECTION_FAILED);
  // The session is closed before its connection on purpose. The connection must still close
  // normally afterwards, and only a second close of it fails.
  EXPECT_TRUE(win::WinHttpCloseHandle(session));  // the connection outlives its session
  EXPECT_TRUE(win::WinHttpCloseHandle(connect));
  EXPECT_FALSE(win::WinHttpCloseHandle(connect));
}

TEST(WinHttp, QueryHeadersSizesAndMissingHeaders) {
  RawTlsServer server({nimbrel::test::Answer("HTTP/1.1 201 Created\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n")},
                      nimbrel::test::TlsOptions());
  Call c;
  ASSERT_TRUE(c.Open(server.port()));
  ASSERT_TRUE(win::WinHttpSendRequest(c.request, nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(win::WinHttpReceiveResponse(c.request, nullptr));
  // First call of the usual pair: with no buffer it fails, but stores the needed size in bytes,
  // including the final NUL.
  uint32_t size = 0;
  EXPECT_FALSE(win::WinHttpQueryHeaders(c.request, win::WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, nullptr, &size, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
  // The size counts bytes and a UTF-16 unit takes two, hence the division.
  std::u16string raw(size / 2, u'\0');
  ASSERT_TRUE(win::WinHttpQueryHeaders(c.request, win::WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, raw.data(), &size, nullptr));
  // On success the size leaves out the NUL that the first call counted, so it is two bytes smaller
  // than the buffer.
  EXPECT_EQ(size, raw.size() * 2 - 2);  // without the NUL
  EXPECT_EQ(Utf16ToUtf8(raw.substr(0, size / 2)), "HTTP/1.1 201 Created\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n");
  char16_t buf[16];
  size = sizeof buf;
  // The buffer is large enough, so the failure can only be about the header. The status query
  // below shows that a failed query does not spoil the response for later ones.
  EXPECT_FALSE(win::WinHttpQueryHeaders(c.request, win::WINHTTP_QUERY_CUSTOM, u"X-Absent", buf, &size, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_WINHTTP_HEADER_NOT_FOUND);
  EXPECT_EQ(c.Status(), 201u);
  // Starts at 7, so the 0 must have been written by the call. A finished body is a success with
  // nothing available, not an error.
  uint32_t available = 7;
  EXPECT_TRUE(win::WinHttpQueryDataAvailable(c.request, &available));
  EXPECT_EQ(available, 0u);
}

TEST(WinHttp, CloseFromAnotherThreadEndsABlockedCall) {
  // The server takes the request and then stays silent for ten seconds, so an early return of the
  // receive call can only come from the close.
  RawTlsServer server({[](RawConnection& conn) {
                        conn.ReadRequest();
                        conn.Stall(10000);
                      }},
                      nimbrel::test::TlsOptions());
  Call c;
  ASSERT_TRUE(c.Open(server.port()));
  ASSERT_TRUE(win::WinHttpSendRequest(c.request, nullptr, 0, nullptr, 0, 0, 0));
  std::atomic<int64_t> closed_at{0};
  std::thread closer([&] {
    // Gives the main thread time to be waiting inside WinHttpReceiveResponse when the handle is
    // closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    closed_at = std::chrono::steady_clock::now().time_since_epoch().count();
    EXPECT_TRUE(win::WinHttpCloseHandle(c.request));
  });
  EXPECT_FALSE(win::WinHttpReceiveResponse(c.request, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_WINHTTP_OPERATION_CANCELLED);
  // Taken before the join, so the time the other thread needs to finish is not counted. The
  // blocked call has to return within 100 ms of the close.
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  closer.join();
  EXPECT_LT(std::chrono::nanoseconds(now - closed_at.load()), std::chrono::milliseconds(100));
  // The other thread has closed this handle, so the destructor of Call must not close it again.
  c.request = nullptr;
}

// Only waiting for the peer counts towards the minimum rate: a caller that
// pauses longer than the window between two reads, while the peer has sent
// all it was asked for, does not fail the rate (1 MiB/s of waiting here).
TEST(WinHttp, MinimumRateCountsOnlyWaitingForThePeer) {
  const std::string half(64 << 10, 'm');
  // Declared before the server, whose handler holds a reference to it, so it is still there when
  // the server is destroyed.
  std::atomic<bool> go{false};
  RawTlsServer server({[&](RawConnection& conn) {
                        conn.ReadRequest();
                        // The length promises both halves, 131072 bytes in all, but only the first
                        // 65536 are sent until the test sets the flag.
                        conn.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * half.size()) +
                                  "\r\n\r\n" + half);
                        while (!go.load()) conn.Stall(10);
                        conn.Send(half);
                        conn.Close();
                      }},
                      nimbrel::test::TlsOptions());
  Call c;
  ASSERT_TRUE(c.Open(server.port()));
  // At least 1048576 bytes per second, measured over windows of 1000 ms.
  ASSERT_TRUE(win::WinHttpSetMinimumRate(c.request, 1 << 20, 1000));
  ASSERT_TRUE(win::WinHttpSendRequest(c.request, nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(win::WinHttpReceiveResponse(c.request, nullptr));
  std::string got;
  std::vector<char> buf(half.size());
  uint32_t n = 0;
  // Asks for no more than what is left of the first half. A larger read could end up waiting for
  // the second half, and that wait would rightly count against the rate.
  while (got.size() < half.size() &&
         win::WinHttpReadData(c.request, buf.data(), static_cast<uint32_t>(half.size() - got.size()), &n) && n > 0)
    got.append(buf.data(), n);
  ASSERT_EQ(got.size(), half.size());
  // Longer than the 1000 ms window. If this pause were counted, no bytes would have arrived for a
  // whole window and the next read would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the caller's own time
  go = true;
  bool ok;
  // A read of zero bytes ends the loop with ok still true, while a failed read leaves it false.
  // That is how a complete body is told from one cut off by the rate limit.
  while ((ok = win::WinHttpReadData(c.request, buf.data(), static_cast<uint32_t>(buf.size()), &n)) && n > 0)
    got.append(buf.data(), n);
  EXPECT_TRUE(ok) << win::GetLastError();
  EXPECT_EQ(got.size(), 2 * half.size());
  EXPECT_FALSE(win::WinHttpSetMinimumRate(reinterpret_cast<win::HINTERNET>(0x1234), 1, 1));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

// A signal handler may run at any moment, on any thread that has the signal unblocked, so it does
// nothing but add to an atomic counter.
std::atomic<int> sigpipes{0};
void CountSigpipe(int) { sigpipes.fetch_add(1); }

// A peer that goes away mid-upload makes writes fail with EPIPE and raises
// no SIGPIPE, with the signal unblocked on the calling thread.
TEST(WinHttp, PeerGoneDuringUploadRaisesNoSignal) {
  struct sigaction counting {}, before{};
  counting.sa_handler = &CountSigpipe;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &counting, &before), 0);
  // A blocked SIGPIPE would stay pending without reaching the handler, and the count would be 0
  // even if one had been raised. Unblocking it makes the final check meaningful.
  sigset_t pipe_only, old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, &old_mask);
  sigpipes = 0;
  {
    // Reads only the request head and then resets the connection, so the body meets a peer that is
    // gone.
    RawTlsServer server({[](RawConnection& conn) {
                          conn.ReadHead();
                          conn.Reset();
                        }},
                        nimbrel::test::TlsOptions());
    Call c;
    ASSERT_TRUE(c.Open(server.port(), u"PUT"));
    // 64 MiB, far more than the socket buffers would take in unnoticed, so the writes are bound to
    // reach the broken connection.
    const uint32_t total = 64u << 20;
    // The reset may already have arrived when the request head is sent: then
    // the send itself fails, and must fail the same way as a later write.
    bool failed = !win::WinHttpSendRequest(c.request, nullptr, 0, nullptr, 0, total, 0);
    std::string chunk(1 << 20, 'x');
    // Up to 64 writes of 1 MiB each, ending at the first failure. If the send has already failed,
    // the loop does not run at all.
    for (uint32_t sent = 0; sent < total && !failed; sent += chunk.size()) {
      uint32_t written = 0;
      failed = !win::WinHttpWriteData(c.request, chunk.data(), static_cast<uint32_t>(chunk.size()), &written);
    }
    EXPECT_TRUE(failed);
    // The same error whether the send or a later write failed, so a caller need not tell the two
    // apart.
    EXPECT_EQ(win::GetLastError(), win::ERROR_WINHTTP_CONNECTION_ERROR);
  }
  EXPECT_EQ(sigpipes.load(), 0);
  // The mask and the handler belong to the process that later tests share, so both are put back.
  // This comes after the inner block, when the connection has been closed.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &before, nullptr);
}

// One GET to 127.0.0.1 at `port`; the status, or 0 with the error in `*error`.
uint32_t Get(uint16_t port, const char16_t* host = u"127.0.0.1", uint32_t* error = nullptr) {
  // The handles are given to a Call, which closes them on return, so no connection is left over
  // for the next request to use.
  win::HINTERNET session = win::WinHttpOpen(u"", win::WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  win::HINTERNET connect = win::WinHttpConnect(session, host, port, 0);
  Call c;
  c.session = session;
  c.connect = connect;
  c.request = win::WinHttpOpenRequest(connect, u"GET", u"/", nullptr, nullptr, nullptr, win::WINHTTP_FLAG_SECURE);
  uint32_t status = 0;
  if (win::WinHttpSendRequest(c.request, nullptr, 0, nullptr, 0, 0, 0) &&
      win::WinHttpReceiveResponse(c.request, nullptr)) {
    status = c.Status();
    c.Body();
  }
  // The error is read here, before the destructor of Call closes the handles, since those calls
  // could change it. On success it is set to 0, so a value from an earlier call does not linger.
  if (error) *error = status ? 0 : win::GetLastError();
  return status;
}

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Requests to one server resume its TLS session, from any thread; each still
// opens a connection of its own.
TEST(WinHttpTls, RequestsResumeTheSessionOnNewConnections) {
  RawTlsServer server({nimbrel::test::Answer(kOk)}, nimbrel::test::TlsOptions());
  // One request is finished before the threads start, so a session is already stored for them to
  // resume.
  ASSERT_EQ(Get(server.port()), 200u);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The comparison adds 1 for each answer with status 200: four threads with three requests
      // each make 12.
      for (int i = 0; i < 3; ++i) good += Get(server.port()) == 200;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 12);
  // The first request plus the 12 from the threads. A lower number would mean that a connection
  // had been used twice.
  EXPECT_EQ(server.Connections(), 13);
  // The number of connections is exact, but for resumed sessions only a lower bound is required.
  EXPECT_GE(server.ResumedSessions(), 1);
}

// A session is only ever offered to the name it was verified for: the same
// server under a name its certificate lacks (its IPv4 address written as an
// IPv6 one) is checked in full and refused.
TEST(WinHttpTls, ResumptionKeepsTheHostNameCheck) {
  // The address used below needs an IPv6 socket. Where the system has none, the request would fail
  // for that reason and say nothing about the certificate.
  const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 sockets here";
  close(probe);
  RawTlsServer server({nimbrel::test::Answer(kOk)}, nimbrel::test::TlsOptions());
  ASSERT_EQ(Get(server.port()), 200u);
  ASSERT_EQ(Get(server.port()), 200u);
  // The first request has nothing to resume and the second resumes its session, so exactly one.
  // This makes sure that a session is there to be misused when the other name is tried.
  ASSERT_EQ(server.ResumedSessions(), 1);
  uint32_t error = 0;
  EXPECT_EQ(Get(server.port(), u"::ffff:127.0.0.1", &error), 0u);
  EXPECT_EQ(error, win::ERROR_WINHTTP_SECURE_FAILURE);
  // The refusal under the other name must not stop requests under the right one.
  EXPECT_EQ(Get(server.port()), 200u);
}

// A CA bundle file that changes is read again, and the sessions verified
// against the old one are dropped with it: the server it no longer trusts
// is refused although a session for it was cached, and the server of the
// new CA is trusted.
TEST(WinHttpTls, ChangedCaBundleIsReadAgainAndDropsItsSessions) {
  namespace fs = std::filesystem;
  const fs::path bundle = nimbrel::test::TestPki().ca_cert.parent_path().parent_path() / "changing-ca.pem";
  // Copies to a second name and then renames it over the bundle. The rename replaces the file in
  // one step, so a reader sees either the old bundle or the new one and never half of one.
  auto install = [&](const fs::path& ca) {
    const fs::path next = bundle.string() + ".next";
    fs::copy_file(ca, next, fs::copy_options::overwrite_existing);
    fs::rename(next, bundle);
  };
  install(nimbrel::test::TestPki().ca_cert);
  // Set after the first install, so the variable names a file that exists by the time a request
  // reads it.
  nimbrel::test::ScopedEnv env("CURL_CA_BUNDLE", bundle.string());
  RawTlsServer trusted({nimbrel::test::Answer(kOk)}, nimbrel::test::TlsOptions());
  RawTlsServer::Options other_options = nimbrel::test::TlsOptions();
  // Certificate and key must come from the same set, or the server could not complete a handshake.
  // This server stands for one whose CA is not yet in the bundle.
  other_options.cert = nimbrel::test::UntrustedPki().server_cert;
  other_options.key = nimbrel::test::UntrustedPki().server_key;
  RawTlsServer other({nimbrel::test::Answer(kOk)}, other_options);
  ASSERT_EQ(Get(trusted.port()), 200u);
  ASSERT_EQ(Get(trusted.port()), 200u);
  // Confirms that a session for the trusted server is stored. Without it, the refusal after the
  // change would not prove that stored sessions are dropped.
  ASSERT_EQ(trusted.ResumedSessions(), 1);
  uint32_t error = 0;
  EXPECT_EQ(Get(other.port(), u"127.0.0.1", &error), 0u);
  EXPECT_EQ(error, win::ERROR_WINHTTP_SECURE_FAILURE);

  install(nimbrel::test::UntrustedPki().ca_cert);
  EXPECT_EQ(Get(trusted.port(), u"127.0.0.1", &error), 0u);
  EXPECT_EQ(error, win::ERROR_WINHTTP_SECURE_FAILURE);
  // Still 1: the refused request did not resume the old session, so the certificate was checked
  // again in full against the new bundle.
  EXPECT_EQ(trusted.ResumedSessions(), 1);
  EXPECT_EQ(Get(other.port()), 200u);

  install(nimbrel::test::TestPki().ca_cert);
  // Putting the first CA back makes its server trusted again, so an earlier refusal is not
  // remembered.
  EXPECT_EQ(Get(trusted.port()), 200u);
  fs::remove(bundle);
}

}  // namespace
