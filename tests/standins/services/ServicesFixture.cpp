/*
 * Starts a ServicesServer for each test and gives the tests an HTTP client, sign-in helpers and a
 * builder for upload bodies. SetUp fills in two users, lets Configure change the settings and only
 * then creates and starts the server; TearDown stops it. Form, SignIn and Api all go through Send,
 * which makes one blocking curl transfer and returns the outcome as an HttpAnswer. The client
 * secret is drawn anew in SetUp and shared by the server's settings and SignIn. UploadBody and
 * UploadContentType need no server, but must be given the same boundary to fit together.
 */
#include "tests/standins/services/ServicesFixture.h"

#include <strings.h>

#include <chrono>

#include "standins/services/Tokens.h"
#include "tests/support/TestEnvironment.h"

namespace nimbrel::services::test {
namespace {

// curl may deliver a body in several calls and without a terminating NUL, hence the append by
// length. Returning any other count would make curl abort the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// curl passes one whole header line per call, including the status line and the blank line at the
// end. Those normally hold no colon and so add no entry.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new answer (after a 100 Continue)
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    // Splits at the first colon only, so a Location value keeps the colons of its URL.
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    headers->emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

}  // namespace

// Names are compared without regard to case, and the first of several equal headers wins. An
// absent header looks the same as an empty one.
std::string HttpAnswer::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::string();
}

// A body that is not JSON gives a discarded value instead of an exception; is_object() is false
// for it.
nlohmann::json HttpAnswer::Json() const { return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false); }

HttpAnswer Send(const HttpCall& call) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  // An empty Expect header stops curl from announcing a large body and waiting for a 100 Continue.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, nimbrel::test::TestPki().ca_cert.c_str());
  // The empty string switches off proxies, including those set in the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  if (call.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // curl does not copy this data, so call must outlive the transfer. The explicit size lets the
    // body contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    // Changes only the method word; PUT or DELETE still travels as a POST with its body, even an
    // empty one.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  const auto start = std::chrono::steady_clock::now();
  // The result is handed to the caller unchecked. If no answer arrived, status is 0 and curl tells
  // why.
  answer.curl = curl_easy_perform(curl);
  answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  // curl keeps only a pointer to the list, so it may be freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

void ServicesFixture::Configure(ServicesConfig*) {}

void ServicesFixture::SetUp() {
  state_dir_ = nimbrel::test::MakeTempDir("services");
  secret_ = RandomToken(18);
  ServicesOptions options;
  options.state_dir = state_dir_;
  options.cert_file = nimbrel::test::TestPki().server_cert;
  options.key_file = nimbrel::test::TestPki().server_key;
  options.config.client_id = kClientId;
  options.config.client_secret = secret_;
  UserConfig ann;
  ann.id = kUser;
  ann.email = "ann@example.com";
  ann.display_name = "Ann Example";
  ann.first_name = "Ann";
  ann.last_name = "Example";
  ann.device_id = kDeviceId;
  ann.device_token = kDeviceToken;
  ann.sign_in_code = kSignInCode;
  UserConfig bob;
  bob.id = kLimitedUser;
  bob.email = "bob@example.com";
  bob.display_name = "Bob";
  bob.sign_in_code = kLimitedSignInCode;
  // Bob's limits differ from Ann's defaults, so tests can compare a restricted user with an
  // ordinary one.
  bob.limits.can_send_to_individuals = false;
  bob.limits.can_send_av = false;
  bob.limits.av_extensions = {"mp4", "mov"};
  bob.limits.default_access_mode = "orgEverybody";
  bob.limits.restrictions = true;
  options.config.users = {ann, bob};
  // Has to come after the defaults, so that it can override them, and before options is moved into
  // the server.
  Configure(&options.config);
  server_ = std::make_unique<ServicesServer>(std::move(options));
  std::string error;
  ASSERT_TRUE(server_->Start(&error)) << error;
}

void ServicesFixture::TearDown() {
  // server_ is still null if SetUp ended before creating it.
  if (server_) server_->Stop();
}

HttpAnswer ServicesFixture::Form(const std::string& body) {
  return Send({"POST", Url("/kelm/token/v1"), {"Content-Type: application/x-www-form-urlencoded"}, body});
}

// Trades the sign-in code for a one-time redirect code, then that code for the token answer.
// Without a code in the Location header it records a failure and returns JSON null, which
// AccessToken turns into an empty string.
nlohmann::json ServicesFixture::SignIn(const std::string& sign_in_code) {
  const HttpAnswer jump = Send({"GET", Url("/kelm/jump/v1?token=" + sign_in_code)});
  EXPECT_EQ(200, jump.status);
  const std::string location = jump.Header("Location");
  const size_t at = location.find("code=");
  EXPECT_NE(std::string::npos, at) << location;
  if (at == std::string::npos) return nullptr;
  // Takes everything after "code=" (5 characters), so the code must be the last parameter in the
  // Location.
  const HttpAnswer grant = Form("grant_type=authorization_code&client_id=" + std::string(kClientId) +
                                "&client_secret=" + secret_ + "&code=" + location.substr(at + 5));
  EXPECT_EQ(200, grant.status) << grant.body;
  return grant.Json();
}

std::string ServicesFixture::AccessToken(const std::string& sign_in_code) {
  const nlohmann::json answer = SignIn(sign_in_code);
  return answer.is_object() ? answer.value("access_token", std::string()) : std::string();
}

HttpAnswer ServicesFixture::Api(const std::string& method, const std::string& url, const std::string& token,
                                const std::string& json_body) {
  HttpCall call{method, url, {"x-api-client-id: Iwazvwj_Dfzbm_N_90.7.77272", "Accept: application/vnd.brevant.veltrix+json;version=1", "Content-Type: application/json"}, json_body};
  // An empty token leaves the Authorization header out, which is how a test makes a call without
  // signing in.
  if (!token.empty()) call.headers.push_back("Authorization: Bearer " + token);
  return Send(call);
}

std::string UploadBody(const std::string& boundary, const std::string& name, const std::string& parent,
                       const std::string& bytes, bool metadata, bool length, const std::string& content_type) {
  std::string body;
  if (metadata) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"metadata\"\r\n";
    body += "Content-Type: application/vnd.brevant.veltrix+json;version=1; charset=utf-8\r\n\r\n";
    auto contents = [](const std::string& text) {  // JSON string contents, as the library escapes them
      // dump() adds outer quotes, which the next line cuts off: a"b becomes "a\"b" and then a\"b.
      const std::string quoted = nlohmann::json(text).dump();
      return quoted.substr(1, quoted.size() - 2);
    };
    body += "{\"name\": \"" + contents(name) + "\", \"on_dup_name\": \"auto_rename\", \"ignore_content_type\": true, "
            "\"last_access\": -1, \"parent_id\": \"" + contents(parent) + "\"}\r\n";
  }
  body += "--" + boundary + "\r\n";
  std::string quoted;  // as the library writes it: '"' and '\' escaped, CR and LF as '_'
  for (char c : name) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c == '\r' || c == '\n' ? '_' : c);
  }
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + quoted + "\"\r\n";
  body += "Content-Type: " + content_type + "\r\n";
  body += "Content-Transfer-Encoding: binary\r\n";
  if (length) body += "Content-Length: " + std::to_string(bytes.size()) + "\r\n";
  // The CRLF before the closing delimiter belongs to the delimiter, so Content-Length counts bytes
  // alone.
  body += "\r\n" + bytes + "\r\n--" + boundary + "--";
  return body;
}

// Returns a complete header line, ready for HttpCall's headers, not just the value.
std::string UploadContentType(const std::string& boundary) {
  return "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"";
}

}  // namespace nimbrel::services::test
