// The synchronizer stand-in's HTTPS client against the services stand-in:
// what it sends, what it refuses to send, and the bounds on what it reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "standins/services/ServicesServer.h"
#include "standins/synchronizer/ServicesClient.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestPki.h"

namespace {

using nimbrel::sync::ServicesAnswer;
using nimbrel::sync::ServicesClient;
using nimbrel::sync::ServicesLimits;
using nimbrel::sync::ServicesRequest;

// A new fixture object is built for each test, so the server, its log and its faults start fresh
// and the log counts below need no reset.
class ServicesClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& pki = nimbrel::test::TestPki();
    nimbrel::services::ServicesOptions options;
    options.state_dir = nimbrel::test::MakeTempDir("services-client");
    options.cert_file = pki.server_cert;
    options.key_file = pki.server_key;
    server_ = std::make_unique<nimbrel::services::ServicesServer>(std::move(options));
    std::string error;
    // A fatal failure in SetUp keeps the test body from running, so the tests use server_ without
    // checking it.
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  std::string BaseUris() const { return server_->StorageApiBase() + "/base_uris"; }

  std::unique_ptr<nimbrel::services::ServicesServer> server_;
};

TEST_F(ServicesClientTest, GetsOverVerifiedTlsWithItsClientId) {
  ServicesClient client("BrevantQuillSync");
  const ServicesAnswer answer = client.Get(BaseUris(), "", "application/json");
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(nlohmann::json::parse(answer.body).at("upload"), server_->bases().at("upload"));
  const auto entries = server_->log().Matching("GET", "/api/base_uris");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Header("x-api-client-id"), "BrevantQuillSync");
  // An empty token leaves the Authorization header out altogether; it is not sent as a bearer with
  // nothing after it.
  EXPECT_FALSE(entries[0].HasHeader("Authorization"));
  EXPECT_FALSE(entries[0].HasHeader("Expect"));

  // A token that is sent must be good: it went out as a bearer.
  const ServicesAnswer refused = client.Get(BaseUris(), "not-issued");
  EXPECT_EQ(refused.status, 401);
  // back() because the earlier GET without a token is in the log too.
  EXPECT_EQ(server_->log().Matching("GET", "/api/base_uris").back().Header("Authorization"), "Bearer not-issued");
}

TEST_F(ServicesClientTest, RefusesWhatCannotBeSentSafely) {
  ServicesClient client("BrevantQuillSync");
  struct Case {
    const char* what;
    ServicesRequest request;
  };
  // Sets the address only. The first three cases are bad by their address; the other four get
  // their bad field below by index, so reordering the table means renumbering those lines.
  auto request = [&](const std::string& url) {
    ServicesRequest r;
    r.url = url;
    return r;
  };
  Case cases[] = {
      {"plain http", request("http://127.0.0.1:" + std::to_string(server_->port()) + "/api/base_uris")},
      {"a relative address", request("/api/base_uris")},
      {"a control byte in the address", request(BaseUris() + "\r\nX: y")},
      {"a line break in the token", request(BaseUris())},
      {"a header name with a colon", request(BaseUris())},
      {"a line break in a header", request(BaseUris())},
      {"a method with a blank", request(BaseUris())},
  };
  cases[3].request.access_token = "abc\r\nX-Injected: 1";
  cases[4].request.headers = {{"X-A: b", "c"}};
  cases[5].request.headers = {{"X-A", "b\nX-B: c"}};
  cases[6].request.method = "GET /x";
  // A count taken before and after, so any request that got out shows, whatever its path or
  // method.
  const size_t before = server_->log().Size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ServicesAnswer answer = client.Send(c.request);
    // Status 0 stands for no HTTP answer at all, unlike a refusal by the server, which has a
    // status such as 401.
    EXPECT_EQ(answer.status, 0);
    EXPECT_FALSE(answer.error.empty());
    // The token case is the one this catches: the error must not quote the value it rejects.
    EXPECT_EQ(answer.error.find("X-Injected"), std::string::npos);
  }
  EXPECT_EQ(server_->log().Size(), before) << "nothing reached the server";
}

TEST_F(ServicesClientTest, UntrustedCertificateOversizedAnswerStallAndStop) {
  {
    // The override is confined to this block, and the client is built inside it, so the clients
    // further down meet the ordinary certificates again.
    nimbrel::test::ScopedEnv untrusted("CURL_CA_BUNDLE", nimbrel::test::UntrustedPki().ca_cert);
    ServicesClient client("BrevantQuillSync");
    const ServicesAnswer answer = client.Get(BaseUris(), "");
    EXPECT_FALSE(answer.ok());
    // The handshake fails before a request is written, so the server has nothing to log.
    EXPECT_EQ(server_->log().Matching("GET", "/api/base_uris").size(), 0u);
  }

  ServicesLimits small;
  small.max_answer_bytes = 64;
  const ServicesAnswer oversized = ServicesClient("BrevantQuillSync", small).Get(BaseUris(), "");
  EXPECT_FALSE(oversized.ok());
  // An answer over the limit leaves no body at all, not its first 64 bytes.
  EXPECT_TRUE(oversized.body.empty());
  EXPECT_NE(oversized.error.find("larger"), std::string::npos);

  nimbrel::services::Fault stall;
  stall.path = "/api/base_uris";
  stall.stall = std::chrono::milliseconds(20000);
  // Added only now, so the requests above are not held up. The stall of 20000 ms is far beyond the
  // 300 ms the client gets, so a good answer cannot arrive in time.
  server_->faults().Add(stall);
  ServicesLimits quick;
  quick.total_timeout_ms = 300;
  EXPECT_FALSE(ServicesClient("BrevantQuillSync", quick).Get(BaseUris(), "").ok());

  ServicesClient stopped("BrevantQuillSync");
  // Stop comes before the request here: it holds for later calls too, not just for one under way.
  stopped.Stop();
  EXPECT_EQ(stopped.Get(BaseUris(), "").error, "stopped");
}

TEST_F(ServicesClientTest, StreamsABodyFromItsReaderWithProgress) {
  // Any route takes a body; the log tells its size and digest.
  ServicesClient client("BrevantQuillSync");
  const std::string bytes(300000, 'x');
  size_t offset = 0;
  uint64_t last_sent = 0, total_seen = 0;
  ServicesRequest request;
  request.method = "POST";
  request.url = server_->BaseUrl() + "/nowhere";
  request.body_size = bytes.size();
  // offset carries the position from call to call. With room for 65536 bytes, four calls would
  // fill the buffer (262144 bytes), the fifth would give the remaining 37856, and a further one
  // would return 0.
  request.reader = [&](char* buffer, size_t size) {
    const size_t n = std::min(size, bytes.size() - offset);
    std::memcpy(buffer, bytes.data() + offset, n);
    offset += n;
    return static_cast<long>(n);
  };
  request.progress = [&](uint64_t sent, uint64_t total) {
    // Equal values are allowed, since progress may be reported again with nothing new sent; only
    // going backwards is wrong.
    EXPECT_GE(sent, last_sent);
    last_sent = sent;
    total_seen = total;
    return true;
  };
  const ServicesAnswer answer = client.Send(request);
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(last_sent, bytes.size());
  EXPECT_EQ(total_seen, bytes.size());
  EXPECT_EQ(server_->log().Matching("POST", "/nowhere").at(0).body_size, bytes.size());

  // A reader that fails abandons the transfer.
  request.reader = [](char*, size_t) { return -1L; };
  // The old callback would compare against last_sent, which is 300000 by now, so a second transfer
  // reporting from 0 would fail its check.
  request.progress = nullptr;
  EXPECT_EQ(client.Send(request).error, "the body could not be read");
}

}  // namespace
