// A services stand-in on loopback TLS for each test, and a small libcurl
// client that trusts the test CA and keeps host verification on.
#ifndef NIMBREL_TESTS_STANDINS_SERVICES_SERVICESFIXTURE_H_
#define NIMBREL_TESTS_STANDINS_SERVICES_SERVICESFIXTURE_H_

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/services/ServicesServer.h"
#include "tests/support/TestPki.h"

namespace nimbrel::services::test {

struct HttpAnswer {
  CURLcode curl = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  double seconds = 0;

  std::string Header(const std::string& name) const;
  nlohmann::json Json() const;  // null when the body is no JSON
};

struct HttpCall {
  HttpCall(std::string method, std::string url, std::vector<std::string> headers = {}, std::string body = {})
      : method(std::move(method)), url(std::move(url)), headers(std::move(headers)), body(std::move(body)) {}

  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  long timeout_ms = 10000;
};

HttpAnswer Send(const HttpCall& call);

// The user every test signs in as, and a second one with tighter limits.
constexpr char kClientId[] = "BrevantFolinar9";
constexpr char kUser[] = "U1";
constexpr char kSignInCode[] = "sign-in-ann";
constexpr char kDeviceId[] = "device-1";
constexpr char kDeviceToken[] = "device-token-ann";
constexpr char kLimitedUser[] = "U2";
constexpr char kLimitedSignInCode[] = "sign-in-bob";

class ServicesFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Override to change the configuration before the server starts.
  virtual void Configure(ServicesConfig* config);

  ServicesServer& server() { return *server_; }
  const std::string& secret() const { return secret_; }
  std::string Url(const std::string& path) const { return server_->BaseUrl() + path; }

  // The token grants of a sign-in: jump address, then the code grant.
  nlohmann::json SignIn(const std::string& sign_in_code = kSignInCode);
  std::string AccessToken(const std::string& sign_in_code = kSignInCode);

  // A storage call with the client id and the bearer token.
  HttpAnswer Api(const std::string& method, const std::string& url, const std::string& token,
                 const std::string& json_body = std::string());
  HttpAnswer Form(const std::string& body);  // POST to the token endpoint

  std::filesystem::path state_dir_;
  std::string secret_;
  std::unique_ptr<ServicesServer> server_;
};

// The upload body as the library writes it. `metadata` false leaves the
// metadata part out; `length` false leaves the file part's Content-Length out.
std::string UploadBody(const std::string& boundary, const std::string& name, const std::string& parent,
                       const std::string& bytes, bool metadata = true, bool length = true,
                       const std::string& content_type = "application/pdf");
std::string UploadContentType(const std::string& boundary);

}  // namespace nimbrel::services::test

#endif  // NIMBREL_TESTS_STANDINS_SERVICES_SERVICESFIXTURE_H_
