// The exchange against loopback servers that misbehave on purpose.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "network/http/HttpResponse.h"
#include "network/http/HttpResponseMemoryStream.h"
#include "network/http/Win32HttpRequestImpl.h"
#include "network/http/Win32HttpRequestOptions.h"
#include "platform/winhttp/winhttp.h"
#include "tests/network/http/HttpTestSupport.h"
#include "tests/support/ConnectProxy.h"
#include "tests/support/RawTlsServer.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestPki.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::test::Answer;
using nimbrel::test::RawConnection;
using nimbrel::test::RawTlsServer;
using nimbrel::test::RecordingObserver;
using nuvra::network::HttpRequest;
using nuvra::network::Win32HttpRequestImpl;
using nuvra::network::Win32HttpRequestOptions;

// Builds a complete answer whose Content-Length is taken from the body, so the two cannot
// disagree: Ok("abc") declares 3. `extra` goes in just before the blank line that ends the head,
// so each header passed there has to bring its own "\r\n".
std::string Ok(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// The time-out can be set through GetOptions() directly; buffer size, rates, proxy and redirect
// policy need the derived type. Callers set values on the returned object and drop it, so they
// rely on it being the request's own options. The cast gives null for any other options type, and
// callers dereference it unchecked.
std::shared_ptr<Win32HttpRequestOptions> OptionsOf(HttpRequest& r) {
  return std::dynamic_pointer_cast<Win32HttpRequestOptions>(r.GetOptions());
}

// Everything one row sees.
struct Ctx {
  // Points at a local of the test body, so a Ctx must not outlive its row.
  RawTlsServer* server = nullptr;
  std::shared_ptr<HttpRequest> request;
  std::shared_ptr<RecordingObserver> observer;
  fs::path dir;
  // Still 0 while setup runs; filled from Send() before check is called.
  uint32_t result = 0;
};

// One case of the table. The rows are initialised by position, so a new field belongs at the end
// with a default, as receive_buffer has, or every row must change.
struct Row {
  const char* name;
  std::vector<RawTlsServer::Script> scripts;
  std::function<void(Ctx&)> setup;  // URL is the server's "/" unless set here
  // What Send() returns: the HTTP status, or a code from 1000 up when the exchange itself fails.
  // In these tests 1001 is a cancel, 1002 a failed connect, 1003 a connection that breaks off,
  // 1004 a time limit or minimum rate missed, and 1000 covers other failures such as refused input
  // or a sink that fails.
  uint32_t expected;
  std::function<void(Ctx&)> check;
  // The slow upload rows set 64 KiB, so that the server's kernel does not swallow much of the body
  // and the script's pauses are felt by the sender.
  int receive_buffer = 0;  // the server's SO_RCVBUF, 0 for the system's
};

// Holds no state: server, request, observer and folder are built afresh in the test body for each
// row.
class Exchange : public ::testing::TestWithParam<Row> {};

TEST_P(Exchange, Row) {
  const Row& row = GetParam();
  RawTlsServer::Options options = nimbrel::test::TlsOptions();
  options.receive_buffer = row.receive_buffer;
  RawTlsServer server(row.scripts, options);
  // Stops here if the server is not up, before its URL is used and before setup has changed
  // anything.
  ASSERT_TRUE(server.ok());
  Ctx run;
  run.server = &server;
  run.request = Win32HttpRequestImpl::Create();
  run.observer = std::make_shared<RecordingObserver>();
  run.request->SetObserver(run.observer);
  run.dir = nimbrel::test::MakeTempDir(row.name);
  run.request->SetUrl(server.Url("/"));
  // Runs after the default URL and the observer are in place, so a row can replace the URL or
  // change the observer, and last before Send().
  if (row.setup) row.setup(run);
  run.result = run.request->Send();
  // EXPECT and not ASSERT: check has to run even after a wrong result, because the in_memory_cap
  // row uses it to put the process-wide body limit back to 64 MiB for the rows that follow.
  EXPECT_EQ(run.result, row.expected);
  if (row.check) row.check(run);
}

// The lambdas capture nothing; whatever setup and check share goes through the Ctx they are given.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"body_in_memory_and_header_map",
       {Answer("HTTP/1.1 200 OK\r\nX-Twice: first\r\nx-twice: second\r\nContent-Length: 5\r\n\r\nhello")},
       nullptr, 200,
       [](Ctx& r) {
         auto response = r.request->GetResponse();
         ASSERT_TRUE(response);
         EXPECT_EQ(response->GetStatusCode(), 200u);
         EXPECT_EQ(response->GetBody(), "hello");
         // Lookup ignores case, and of two headers with the same name the first one received wins:
         // "second" is dropped.
         EXPECT_EQ(response->GetHeader("X-TWICE"), "first");
         // The status line is in the map as well, with the version as the name and the rest as the
         // value.
         EXPECT_EQ(response->GetHeader("HTTP/1.1"), "200 OK");
         EXPECT_EQ(r.observer->started, 1);
         EXPECT_EQ(r.observer->completed, 1);
         ASSERT_EQ(r.observer->down.size(), 1u);
         EXPECT_EQ(r.observer->down[0].total, 5u);
       }},
      {"wire_bytes_order_and_nothing_extra",
       {Answer(Ok(""))},
       [](Ctx& r) {
         // The escapes must reach the wire as written: decoding %2F would add a path segment, and
         // the query keeps b before a.
         r.request->SetUrl(r.server->Url("/up%2Fload/x?b=%20&a=1"));
         r.request->SetMethod("POST");
         r.request->SetHeader("content-type", "text/plain");
         r.request->SetHeader("Content-Type", "application/json");  // one entry, first spelling
         r.request->SetHeader("b-last", "2");
         r.request->SetHeader("Accept", "*/*");
         r.request->SetBodyString("abc");
       },
       200,
       [](Ctx& r) {
         ASSERT_EQ(r.server->Requests().size(), 1u);
         // Compares the whole request, so any header the client added by itself would fail here.
         // Headers go out sorted by name, not in the order they were set: Host first, then Accept,
         // b-last, content-type, with Content-Length at the end. The content-type entry keeps the
         // spelling of the first call and the value of the second.
         EXPECT_EQ(r.server->Requests()[0], "POST /up%2Fload/x?b=%20&a=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                 std::to_string(r.server->port()) +
                                                 "\r\nAccept: */*\r\nb-last: 2\r\ncontent-type: application/json\r\n"
                                                 "Content-Length: 3\r\n\r\nabc");
       }},
      // The exchange declares no length; the transport still says 0, so the
      // server does not wait for a body.
      {"empty_body_sends_zero_length",
       {Answer(Ok(""))},
       [](Ctx& r) {
         r.request->SetMethod("PUT");
         r.request->SetBodyString("");
       },
       200,
       [](Ctx& r) {
         ASSERT_EQ(r.server->Requests().size(), 1u);
         EXPECT_NE(r.server->Requests()[0].find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos);
         // No bytes were sent, so there is no upload progress to report.
         EXPECT_TRUE(r.observer->up.empty());
       }},
      {"tiny_buffer_still_sends_512_byte_chunks",
       {Answer(Ok(""))},
       [](Ctx& r) {
         OptionsOf(*r.request)->SetBufferSize(1);
         r.request->SetMethod("POST");
         r.request->SetBodyString("xyz");
       },
       200,
       [](Ctx& r) {
         // The option keeps the value it was given; the lower bound applies only where the buffer
         // is used.
         EXPECT_EQ(OptionsOf(*r.request)->GetBufferSize(), 1u);
         // With chunks of one byte, "xyz" would give three reports; a single report of 3 shows
         // that the body went out in one piece.
         ASSERT_EQ(r.observer->up.size(), 1u);
         EXPECT_EQ(r.observer->up[0].transferred, 3u);
       }},
      {"no_content_leaves_response_file_alone",
       {Answer("HTTP/1.1 204 No Content\r\n\r\n")},
       [](Ctx& r) { r.request->SetResponseFile((r.dir / "out.bin").string()); },
       204, [](Ctx& r) { EXPECT_FALSE(fs::exists(r.dir / "out.bin")); }},
      {"response_file_gets_the_body",
       {Answer(Ok("file body"))},
       [](Ctx& r) { r.request->SetResponseFile((r.dir / "out.bin").string()); },
       200,
       [](Ctx& r) {
         std::ifstream in(r.dir / "out.bin", std::ios::binary);
         EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "file body");
         // The body went to the file, so the copy in memory stays empty.
         EXPECT_EQ(r.request->GetResponse()->GetBody(), "");
       }},
      {"response_file_that_cannot_be_opened",
       {Answer(Ok("lost"))},
       [](Ctx& r) { r.request->SetResponseFile((r.dir / "no" / "such" / "dir").string()); },
       1000, nullptr},
      {"caller_sink_that_fails",
       {Answer(Ok("lost"))},
       [](Ctx& r) {
         static nimbrel::test::CollectingStream* sink = nullptr;
         // Created with one reference, which belongs to this function until the Release() below.
         sink = new nimbrel::test::CollectingStream(win::E_FAIL);
         r.request->SetResponseStream(sink);
         sink->Release();  // the request's sink holds its own reference
       },
       1000, nullptr},
      {"in_memory_cap",
       {Answer(Ok(std::string(5000, 'x')))},
       [](Ctx&) { nuvra::network::HttpResponseMemoryStream::SetMaxBodySize(4096); },
       1000, [](Ctx&) { nuvra::network::HttpResponseMemoryStream::SetMaxBodySize(64ull << 20); }},
      {"chunked_answer_has_unknown_total",
       {Answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")},
       nullptr, 200,
       [](Ctx& r) {
         EXPECT_EQ(r.request->GetResponse()->GetBody(), "abcde");
         // Without this the loop below would pass on an empty list. A total of 0 stands for a
         // length that is not known.
         ASSERT_FALSE(r.observer->down.empty());
         for (const auto& p : r.observer->down) EXPECT_EQ(p.total, 0u);
       }},
      {"content_length_becomes_the_download_total",
       {Answer(Ok(std::string(12345, 'z')))},
       nullptr, 200,
       [](Ctx& r) {
         ASSERT_FALSE(r.observer->down.empty());
         // Only the last report is looked at, as the number of reports depends on how the body
         // arrives in pieces.
         EXPECT_EQ(r.observer->down.back().total, 12345u);
         EXPECT_EQ(r.observer->down.back().transferred, 12345u);
       }},
      {"reset_in_the_middle_of_the_body",
       {[](RawConnection& c) {
         c.ReadRequest();
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'a'));
         // Gives the client time to read the head and the first 1000 bytes. A reset may discard
         // what the peer has not read yet, and then there would be no response for the check to
         // look at.
         c.Stall(50);
         c.Reset();
       }},
       nullptr, 1003,
       [](Ctx& r) {
         ASSERT_TRUE(r.request->GetResponse());
         EXPECT_EQ(r.request->GetResponse()->GetStatusCode(), 1003u);  // the answer carries the failure
       }},
      {"body_cut_short",
       {[](RawConnection& c) {
         c.ReadRequest();
         // Sends 10 of the 100 bytes declared, then closes. An early end must count as a failure
         // and not as a shorter body.
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
         c.Close();
       }},
       nullptr, 1003, nullptr},
      {"stall_past_the_time_out",
       {[](RawConnection& c) {
         c.ReadRequest();
         c.Stall(5000);
       }},
       [](Ctx& r) { r.request->GetOptions()->SetTimeout(1.0); },
       1004, nullptr},
      // The body's idle limit starts again with every byte.
      {"trickle_longer_than_the_time_out_lives",
       {[](RawConnection& c) {
         c.ReadRequest();
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
         // Two bytes every 400 ms make five pieces, so the body takes well over the limit of 1 s
         // in all while each gap stays below it.
         c.SendTrickle("0123456789", 2, 400);
         c.Close();
       }},
       [](Ctx& r) { r.request->GetOptions()->SetTimeout(1.0); },
       200, [](Ctx& r) { EXPECT_EQ(r.request->GetResponse()->GetBody(), "0123456789"); }},
      // The head's does not: 40 bytes at one per 400 ms would take 16 s,
      // each gap well inside the idle limit; the head is due within 2 s.
      {"head_trickled_past_the_receive_time_out",
       {[](RawConnection& c) {
         c.ReadRequest();
         c.SendTrickle(Ok(""), 1, 400);
       }},
       [](Ctx& r) { r.request->GetOptions()->SetTimeout(2.0); },
       1004,
       [](Ctx& r) {
         // The head never became complete, so there is no response object; when the body fails
         // later, the response exists and carries the error code.
         EXPECT_FALSE(r.request->GetResponse());
         EXPECT_EQ(r.observer->completed, 1);
       }},
      // 100 bytes per second against a minimum of 1024 over 1 s: a body of
      // 100000 bytes would take 1000 s, every gap inside the idle limit.
      {"body_below_the_minimum_rate",
       {[](RawConnection& c) {
         c.ReadRequest();
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
         c.SendTrickle(std::string(100000, 'b'), 10, 100);
       }},
       [](Ctx& r) {
         // Far above the 100 ms gaps, so the 1004 can only come from the minimum rate and not from
         // the idle limit.
         r.request->GetOptions()->SetTimeout(30.0);
         OptionsOf(*r.request)->SetMinimumRate(1024);
         OptionsOf(*r.request)->SetMinimumRateWindow(1);
       },
       1004,
       [](Ctx& r) {
         ASSERT_TRUE(r.request->GetResponse());
         EXPECT_EQ(r.request->GetResponse()->GetStatusCode(), 1004u);
       }},
      // 6 MiB taken at about 1.6 MB/s, for several rate windows and longer
      // than the time-out: the rate holds, and the head, sent once the server
      // has read everything, is due from when the body has reached it, not
      // from when the last byte went into this machine's send queue.
      {"slow_upload_above_the_minimum_rate_completes",
       {[](RawConnection& c) {
         // Reads the head only, leaving the body to the paced loop below.
         const std::string head = c.ReadHead();
         uint64_t got = 0;
         // 6 MiB in steps of at most 64 KiB is at least 96 rounds of 40 ms, so the upload lasts
         // about 3.8 s or more against a time-out of 1 s.
         while (got < (6u << 20)) {
           const uint64_t n = c.Discard(64 << 10);
           // The client has gone away early; leaving without an answer makes Send() fail instead
           // of letting this loop spin.
           if (n == 0) return;
           got += n;
           c.Stall(40);
         }
         c.Send(Ok("taken"));
         c.Close();
       }},
       [](Ctx& r) {
         r.request->GetOptions()->SetTimeout(1.0);
         // 64 KiB per second, about a twenty-fifth of the pace the server keeps, so a slow machine
         // does not upset the row.
         OptionsOf(*r.request)->SetMinimumRate(64 << 10);
         OptionsOf(*r.request)->SetMinimumRateWindow(1);
         r.request->SetMethod("PUT");
         r.request->SetBodyString(std::string(6u << 20, 'u'));
       },
       200,
       [](Ctx& r) {
         EXPECT_EQ(r.request->GetResponse()->GetBody(), "taken");
         ASSERT_FALSE(r.observer->up.empty());
         EXPECT_EQ(r.observer->up.back().transferred, 6u << 20);
       },
       64 << 10},
      // A peer that takes about 160 KB/s against a minimum of 1 MiB/s: what
      // waits in this machine's send queue does not count as sent, however
      // seldom the queue is looked at while the body streams out.
      {"slow_upload_below_the_minimum_rate",
       {[](RawConnection& c) {
         // Then takes 16 KiB every 100 ms. At that pace 16 MiB would need over 100 s, so the
         // exchange has to give up long before the body is through.
         c.ReadHead();
         while (c.Discard(16 << 10) > 0) c.Stall(100);
       }},
       [](Ctx& r) {
         r.request->GetOptions()->SetTimeout(30.0);
         OptionsOf(*r.request)->SetMinimumRate(1 << 20);
         OptionsOf(*r.request)->SetMinimumRateWindow(1);
         r.request->SetMethod("PUT");
         r.request->SetBodyString(std::string(16u << 20, 'u'));
       },
       1004,
       [](Ctx& r) {
         ASSERT_FALSE(r.observer->up.empty());
         // Progress must stop short of the full size: the upload is given up on the way, not after
         // its last byte.
         EXPECT_LT(r.observer->up.back().transferred, 16u << 20);
       },
       64 << 10},
      {"garbage_answer",
       {Answer("this is not http at all\r\n\r\n")},
       nullptr, 1000, nullptr},
      {"closed_without_an_answer",
       {[](RawConnection& c) {
         // The request is read in full and not one byte comes back: 1003, a broken connection. The
         // row above does get bytes, but they are not HTTP, and ends with 1000.
         c.ReadRequest();
         c.Close();
       }},
       nullptr, 1003, nullptr},
      {"redirect_post_becomes_get_without_body",
       {Answer("HTTP/1.1 303 See Other\r\nLocation: /next?x=1\r\nContent-Length: 0\r\n\r\n"), Answer(Ok("there"))},
       [](Ctx& r) {
         r.request->SetMethod("POST");
         r.request->SetHeader("Authorization", "Bearer t");
         r.request->SetBodyString("payload");
       },
       200,
       [](Ctx& r) {
         EXPECT_EQ(r.request->GetResponse()->GetBody(), "there");
         auto requests = r.server->Requests();
         ASSERT_EQ(requests.size(), 2u);
         // The relative Location is resolved against the first URL and keeps its query. Method,
         // body and Content-Length of the POST are gone, while Authorization is kept, as the
         // target is the same host and port.
         EXPECT_EQ(requests[1], "GET /next?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.server->port()) +
                                    "\r\nAuthorization: Bearer t\r\n\r\n");
       }},
      {"redirect_307_after_a_streamed_body",
       {Answer("HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n")},
       [](Ctx& r) {
         // A 307 asks for the same method and body again, but the body has already been streamed
         // out, so Send() ends with 1003 instead of following.
         r.request->SetMethod("PUT");
         r.request->SetBodyString("payload");
       },
       1003, nullptr},
      {"redirect_policy_never",
       {Answer("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n")},
       [](Ctx& r) { OptionsOf(*r.request)->SetRedirectPolicy(0); },
       302, [](Ctx& r) { EXPECT_EQ(r.server->Connections(), 1); }},
      {"header_with_a_line_break_is_not_sent",
       {Answer(Ok(""))},
       [](Ctx& r) { r.request->SetHeader("X-Evil", "a\r\nInjected: yes"); },
       1000, [](Ctx& r) { EXPECT_EQ(r.server->Connections(), 0); }},
      {"method_with_a_blank_is_not_sent",
       {Answer(Ok(""))},
       [](Ctx& r) { r.request->SetMethod("GET /x"); },
       1000, [](Ctx& r) { EXPECT_EQ(r.server->Connections(), 0); }},
      {"url_with_a_blank_is_not_sent",
       {Answer(Ok(""))},
       [](Ctx& r) { r.request->SetUrl(r.server->Url("/a b")); },
       1000, [](Ctx& r) { EXPECT_EQ(r.server->Connections(), 0); }},
      {"missing_body_file_is_not_sent",
       {Answer(Ok(""))},
       [](Ctx& r) {
         r.request->SetMethod("PUT");
         r.request->SetBodyFile((r.dir / "absent.bin").string());
       },
       1000,
       [](Ctx& r) {
         // The file is looked for before connecting, so the server sees nothing at all.
         EXPECT_EQ(r.server->Connections(), 0);
         EXPECT_EQ(r.observer->completed, 1);  // a failure still completes
       }},
      {"body_stream_that_fails",
       {[](RawConnection& c) {
         c.ReadHead();
         // Keeps the connection open until the client drops it, so that the failure comes from the
         // stream and not from the server.
         c.WaitForPeerClose(3000);
       }},
       [](Ctx& r) {
         auto* stream = new nimbrel::test::GeneratedStream(100, 100, win::E_FAIL);
         r.request->SetMethod("PUT");
         r.request->SetBodyStream(stream, 100);
         // Only after SetBodyStream(), when the request holds its own reference; released earlier,
         // the stream would be gone before it was handed over.
         stream->Release();
       },
       1000, nullptr},
      {"observer_that_throws_does_not_stop_it",
       {Answer(Ok("fine"))},
       [](Ctx& r) { r.observer->on_started = [] { throw std::runtime_error("observer"); }; },
       200, nullptr},
  };
  return rows;
}

// The row's name becomes the test's name, so it has to be unique in the table and made of letters,
// digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Loopback, Exchange, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Finds a port nobody listens on: binding to port 0 lets the system choose one, getsockname reads
// which, and the socket is closed without ever having listened.
uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(ExchangeFailures, ClosedPortCannotConnect) {
  auto request = Win32HttpRequestImpl::Create();
  request->SetUrl("https://127.0.0.1:" + std::to_string(ClosedPort()) + "/");
  EXPECT_EQ(request->Send(), 1002u);
  EXPECT_FALSE(request->GetResponse());
}

TEST(ExchangeFailures, ForcedConnectFailureThroughTheHook) {
  RawTlsServer server({Answer(Ok(""))}, nimbrel::test::TlsOptions());
  // The hook is asked by the name of the call: a non-zero value is the error that call reports, 0
  // leaves it alone. It is global, so it has to be cleared below or later tests would fail to
  // connect too.
  win::testing::SetWinHttpFaultHook(
      [](std::string_view call) { return call == "WinHttpSendRequest" ? win::ERROR_WINHTTP_CANNOT_CONNECT : 0u; });
  auto request = Win32HttpRequestImpl::Create();
  request->SetUrl(server.Url("/"));
  EXPECT_EQ(request->Send(), 1002u);
  win::testing::SetWinHttpFaultHook(nullptr);
  EXPECT_EQ(server.Connections(), 0);
}

TEST(ExchangeFailures, UntrustedCertificate) {
  RawTlsServer::Options options;
  options.cert = nimbrel::test::UntrustedPki().server_cert;
  options.key = nimbrel::test::UntrustedPki().server_key;
  nimbrel::test::TestPki();  // trust the other CA only
  RawTlsServer server({Answer(Ok("never"))}, options);
  auto request = Win32HttpRequestImpl::Create();
  request->SetUrl(server.Url("/"));
  EXPECT_EQ(request->Send(), 1000u);
  // Checks requests and not connections: the client must connect to see the certificate at all,
  // but may send no HTTP over a connection it does not accept.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ExchangeFailures, PlainHttpIsRefusedBeforeAnyByte) {
  RawTlsServer::Options plain;
  plain.tls = false;
  // Really listens, so zero connections below means that the client never tried, not that nobody
  // was there.
  RawTlsServer witness({Answer(Ok("never"))}, plain);
  auto request = Win32HttpRequestImpl::Create();
  request->SetUrl(witness.Url("/"));
  EXPECT_EQ(request->Send(), 1000u);
  EXPECT_EQ(witness.Connections(), 0);
}

// The plain server only witnesses: whatever the policy, nothing reaches it.
TEST(ExchangeFailures, RedirectFromHttpsToHttpIsNotFollowed) {
  RawTlsServer::Options plain;
  plain.tls = false;
  RawTlsServer witness({Answer(Ok("never"))}, plain);
  for (uint32_t policy : {1u, 2u}) {
    // A new server for each policy, because its script holds a single answer.
    RawTlsServer server({Answer("HTTP/1.1 302 Found\r\nLocation: " + witness.Url("/x") + "\r\nContent-Length: 0\r\n\r\n")},
                        nimbrel::test::TlsOptions());
    auto request = Win32HttpRequestImpl::Create();
    request->SetUrl(server.Url("/"));
    OptionsOf(*request)->SetRedirectPolicy(policy);
    EXPECT_EQ(request->Send(), 302u) << policy;
    // The caller gets the redirect itself, with its target readable, and can decide what to do.
    EXPECT_EQ(request->GetResponse()->GetHeader("Location"), witness.Url("/x"));
  }
  EXPECT_EQ(witness.Connections(), 0);
}

TEST(ExchangeCancel, DuringStalledUploadEndsAtOnce) {
  RawTlsServer server({[](RawConnection& c) {
                        c.ReadHead();
                        c.Stall(10000);  // takes no more bytes
                      }},
                      nimbrel::test::TlsOptions());
  auto request = Win32HttpRequestImpl::Create();
  auto observer = std::make_shared<RecordingObserver>();
  request->SetObserver(observer);
  request->SetUrl(server.Url("/upload"));
  request->SetMethod("PUT");
  // 4 GiB is far more than the socket buffers hold, so the upload is sure to block once the server
  // stops reading. It is also one more than 32 bits can count.
  auto* stream = new nimbrel::test::GeneratedStream(1ull << 32, 1 << 20);
  request->SetBodyStream(stream, 1ull << 32);
  stream->Release();

  std::atomic<int64_t> cancelled_at{0};
  std::thread canceller([&] {
    // Waits until the upload is under way, then for the buffers to fill.
    while (true) {
      {
        // The list grows while Send() runs on the other thread. The lock is given back before the
        // sleep, so the observer is not held up.
        std::lock_guard<std::mutex> lock(observer->mu);
        if (observer->up.size() >= 4) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken before Cancel(), so the span measured below includes the call itself.
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    request->Cancel();
  });
  const uint32_t result = request->Send();
  // Taken before the join, so that waiting for the thread does not count.
  const int64_t ended = std::chrono::steady_clock::now().time_since_epoch().count();
  canceller.join();
  EXPECT_EQ(result, 1001u);
  EXPECT_LT(std::chrono::nanoseconds(ended - cancelled_at.load()), std::chrono::milliseconds(200));
  // A cancelled exchange does not report completion, whereas a failed one does.
  EXPECT_EQ(observer->completed, 0);
}

TEST(ExchangeCancel, DuringDownloadEndsWithCancelledResponse) {
  RawTlsServer server({[](RawConnection& c) {
                        c.ReadRequest();
                        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100, 'a'));
                        c.Stall(10000);
                      }},
                      nimbrel::test::TlsOptions());
  auto request = Win32HttpRequestImpl::Create();
  auto observer = std::make_shared<RecordingObserver>();
  request->SetObserver(observer);
  request->SetUrl(server.Url("/"));
  std::thread canceller([&] {
    while (observer->responses == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Lets Send() take in the first 100 bytes and settle into waiting for the rest, so the cancel
    // meets a blocked read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    request->Cancel();
  });
  EXPECT_EQ(request->Send(), 1001u);
  canceller.join();
  EXPECT_EQ(observer->responses, 1);
  EXPECT_EQ(observer->completed, 0);
  ASSERT_TRUE(request->GetResponse());
  // The head had arrived, so the response stays available, but its 200 is replaced by the cancel
  // code.
  EXPECT_EQ(request->GetResponse()->GetStatusCode(), 1001u);
}

TEST(ExchangeCancel, BeforeSendIsNoticedAtOnce) {
  RawTlsServer server({[](RawConnection& c) {
                        c.ReadRequest();
                        c.Stall(10000);
                      }},
                      nimbrel::test::TlsOptions());
  auto request = Win32HttpRequestImpl::Create();
  request->SetUrl(server.Url("/"));
  // The cancel must be remembered: a Send() that cleared it at the start would wait for the
  // server, which stalls for 10 s, well past the 2 s allowed below.
  request->Cancel();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request->Send(), 1001u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ExchangeProxy, TunnelsThroughTheConnectProxy) {
  RawTlsServer server({Answer(Ok("via proxy"))}, nimbrel::test::TlsOptions());
  nimbrel::test::ConnectProxy proxy;
  auto request = Win32HttpRequestImpl::Create();
  request->SetUrl(server.Url("/p"));
  OptionsOf(*request)->SetProxy(proxy.Address());
  EXPECT_EQ(request->Send(), 200u);
  EXPECT_EQ(request->GetResponse()->GetBody(), "via proxy");
  ASSERT_EQ(proxy.RequestLines().size(), 1u);
  // The proxy is told host and port only; the path /p travels inside the tunnel.
  EXPECT_EQ(proxy.RequestLines()[0], "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1");
}

TEST(ExchangeProxy, BypassListGoesDirect) {
  RawTlsServer server({Answer(Ok("direct"))}, nimbrel::test::TlsOptions());
  nimbrel::test::ConnectProxy proxy;
  auto request = Win32HttpRequestImpl::Create();
  request->SetUrl(server.Url("/p"));
  OptionsOf(*request)->SetProxy(proxy.Address());
  OptionsOf(*request)->SetProxyBypass("*.example;127.0.0.*");
  EXPECT_EQ(request->Send(), 200u);
  EXPECT_TRUE(proxy.RequestLines().empty());
}

TEST(ExchangeProxy, ProxyThatAsksForCredentialsAnswers407) {
  RawTlsServer server({Answer(Ok("never"))}, nimbrel::test::TlsOptions());
  nimbrel::test::ConnectProxy proxy(nimbrel::test::ConnectProxy::Mode::kRefuse407);
  auto request = Win32HttpRequestImpl::Create();
  request->SetUrl(server.Url("/p"));
  request->SetMethod("PUT");
  request->SetBodyString("body");
  OptionsOf(*request)->SetProxy(proxy.Address());
  // The proxy's refusal comes back as an ordinary HTTP status and not as a code from 1000 up,
  // although the tunnel was never opened and the server saw no connection.
  EXPECT_EQ(request->Send(), 407u);
  EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
