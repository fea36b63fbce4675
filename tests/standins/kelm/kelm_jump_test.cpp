// The continue-token answer's jump address, followed as the binding follows
// it, signs in at the services stand-in's identity service.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/json/JSONDocument.h"
#include "standins/kelm/KelmTestControl.h"
#include "standins/services/ServicesServer.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestPki.h"

namespace {

std::string jump;
int32_t jump_status = -1;
void OnContinue(int32_t status, const char* json) {
  jump_status = status;
  JSONDocument doc;
  if (json != nullptr) doc.Parse(json, std::strlen(json));
  doc.GetString("[jump]", &jump);
}

size_t OnBytes(char*, size_t size, size_t n, void*) { return size * n; }
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  const std::string line(data, size * n);
  if (line.compare(0, 9, "Location:") == 0 || line.compare(0, 9, "location:") == 0) {
    std::string value = line.substr(9);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    *static_cast<std::string*>(user) = value;
  }
  return size * n;
}

// One HTTPS exchange trusting the test CA only; answers the status.
long Exchange(const std::string& url, const char* form_body, std::string* location) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, nimbrel::test::TestPki().ca_cert.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBytes);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, location);
  if (form_body != nullptr) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form_body);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

TEST(KelmJump, TheJumpAddressSignsInAtTheServicesStandIn) {
  nimbrel::services::ServicesOptions options;
  options.state_dir = nimbrel::test::MakeTempDir("services");
  options.cert_file = nimbrel::test::TestPki().server_cert;
  options.key_file = nimbrel::test::TestPki().server_key;
  options.config.client_secret = "identity-secret";
  nimbrel::services::UserConfig ann;
  ann.id = "U1";
  ann.sign_in_code = "sign-in-ann";
  options.config.users = {ann};
  nimbrel::services::ServicesServer server(std::move(options));
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  void* handle = dlopen((nimbrel::test::BuildLibDir() / KELM_TEST_VARIANT_FULL / "KelmLib.so").c_str(),
                        RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto find = [handle](const char* name) { return dlsym(handle, name); };
  reinterpret_cast<decltype(&KelmTest_reset)>(find("KelmTest_reset"))();
  reinterpret_cast<decltype(&KelmTest_setCallbackMode)>(find("KelmTest_setCallbackMode"))(
      KELM_TEST_CONTINUE_TOKEN, KELM_TEST_CALLBACK_INLINE, 0);
  reinterpret_cast<decltype(&KelmTest_setJump)>(find("KelmTest_setJump"))(
      (server.IdentityHost() + "/kelm/jump/v1").c_str(), "sign-in-ann");
  auto create = reinterpret_cast<decltype(&Kelm_createRefForProductVersion)>(find("Kelm_createRefForProductVersion"));
  auto fetch = reinterpret_cast<decltype(&Kelm_fetchContinueToken)>(find("Kelm_fetchContinueToken"));
  auto release = reinterpret_cast<decltype(&Kelm_releaseRef)>(find("Kelm_releaseRef"));

  KelmRef* ref = create(nullptr, "V7{}FolinarRilo-12-Win-GM");
  ASSERT_EQ(fetch(ref, "kelm.at", "BrevantFolinar9", server.SuccessPage().c_str(),
                  "BrevantID, openid", "code", "", OnContinue),
            KELM_OK);
  EXPECT_EQ(release(&ref), KELM_OK);
  ASSERT_EQ(jump_status, KELM_OK);

  // The code runs to the end of "Location".
  std::string location;
  ASSERT_EQ(Exchange(jump, nullptr, &location), 200) << jump;
  const std::string prefix = server.SuccessPage() + "?code=";
  ASSERT_EQ(location.compare(0, prefix.size(), prefix), 0) << location;
  const std::string code = location.substr(prefix.size());
  ASSERT_FALSE(code.empty());
  const std::string form =
      "grant_type=authorization_code&client_id=BrevantFolinar9&client_secret=identity-secret&code=" + code;
  std::string unused;
  EXPECT_EQ(Exchange(server.IdentityHost() + "/kelm/token/v1", form.c_str(), &unused), 200);
  dlclose(handle);
}

}  // namespace
