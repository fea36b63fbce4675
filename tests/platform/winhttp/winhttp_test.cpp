#include "platform/winhttp/winhttp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/text/utf.h"
#include "tests/support/RawTlsServer.h"
#include "tests/support/TestPki.h"

namespace {

using nimbrel::test::RawConnection;
using nimbrel::test::RawTlsServer;
using nimbrel::text::Utf16ToUtf8;
using nimbrel::text::Utf8ToUtf16;

// Handles of one request, closed in reverse.
struct Call {
  win::HINTERNET session = nullptr, connect = nullptr, request = nullptr;
  ~Call() {
    if (request) win::WinHttpCloseHandle(request);
    if (connect) win::WinHttpCloseHandle(connect);
    if (session) win::WinHttpCloseHandle(session);
  }
  bool Open(uint16_t port, const char16_t* verb = u"GET", const char16_t* object = u"/",
            uint32_t flags = win::WINHTTP_FLAG_SECURE) {
    session = win::WinHttpOpen(u"", win::WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    connect = session ? win::WinHttpConnect(session, u"127.0.0.1", port, 0) : nullptr;
    request = connect ? win::WinHttpOpenRequest(connect, verb, object, nullptr, nullptr, nullptr, flags) : nullptr;
    return request != nullptr;
  }
  std::string Body() {
    std::string body;
    char buf[4096];
    uint32_t n = 0;
    while (win::WinHttpReadData(request, buf, sizeof buf, &n) && n > 0) body.append(buf, n);
    return body;
  }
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
  const std::u16string headers = u"b-second: 2\r\nA-first: 1";
  ASSERT_TRUE(win::WinHttpAddRequestHeaders(c.request, headers.c_str(), static_cast<uint32_t>(headers.size()),
                                            win::WINHTTP_ADDREQ_FLAG_ADD));
  ASSERT_TRUE(win::WinHttpSendRequest(c.request, nullptr, 0, nullptr, 0, 0, 0)) << win::GetLastError();
  ASSERT_TRUE(win::WinHttpReceiveResponse(c.request, nullptr)) << win::GetLastError();
  EXPECT_EQ(c.Status(), 200u);
  EXPECT_EQ(c.Body(), "hello");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0], "GET /a%2Fb?q=%20x&y HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                       "\r\nb-second: 2\r\nA-first: 1\r\n\r\n");
}

}  // namespace
