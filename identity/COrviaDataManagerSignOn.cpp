// COrviaDataManager: the desktop's default user and single sign-on through
// the identity library, ending in the authorization-code grant.
#include <map>

#include "identity/CDeviceTokenPersonIdXMLParser.h"
#include "identity/COrviaDataManager.h"
#include "identity/HttpsUrl.h"
#include "identity/KelmLibraryBinding.h"
#include "identity/SuccessPage.h"
#include "identity/TokenEndpoint.h"
#include "network/CHttpRequest.h"
#include "platform/system/system.h"
#include "runtime/settings/RegistrySettings.h"
#include "runtime/uri/UrlCodec.h"
#include "runtime/util/GuidUtils.h"
#include "runtime/util/TextUtils.h"

namespace {

constexpr uint32_t kDefaultSignOnTimeoutMs = 100000;

// A stored 0 counts like a missing value, so the library is not handed a timeout of zero.
uint32_t SignOnTimeoutMs() {
  uint32_t ms = 0;
  return ReadRegistryDword(u"Kelm", u"iSingleSignOnTimeout", ms) && ms != 0 ? ms : kDefaultSignOnTimeoutMs;
}

// The "code" parameter of the query of `location` (up to "#"),
// percent-decoded; empty when there is none or it is empty.
std::string CodeOfLocation(const std::string& location) {
  const size_t query = location.find('?');
  if (query == std::string::npos) return std::string();
  const size_t fragment = location.find('#', query);
  // The view points into location without copying it: "/p?code=a%2Fb&x=1#f" leaves
  // "code=a%2Fb&x=1".
  const std::string_view params(location.data() + query + 1,
                                (fragment == std::string::npos ? location.size() : fragment) - query - 1);
  size_t from = 0;
  // The bound is inclusive because from may equal the size after a trailing "&" or with an empty
  // query; substr then gives an empty text, and end + 1 ends the loop.
  while (from <= params.size()) {
    size_t end = params.find('&', from);
    if (end == std::string_view::npos) end = params.size();
    const std::string_view param = params.substr(from, end - from);
    // An empty "code=" is passed over, so a later parameter can still match:
    // "xcode=1&code=&code=7" gives "7".
    if (param.size() > 5 && param.substr(0, 5) == "code=") {
      const std::string_view value = param.substr(5);
      UrlDecodedValue decoded = UrlDecodeAlloc(value.data(), value.size());
      return decoded ? std::string(decoded.view()) : std::string();
    }
    from = end + 1;
  }
  return std::string();
}

}  // namespace

// Returns 1 only with a non-empty id. A null id or a library that is not ready returns 0 before id
// is cleared, so the caller's text is then unchanged; a parser exception is caught here and leaves
// it empty.
uint16_t COrviaDataManager::GetDefaultUserId(std::string* id) {
  KelmLibraryBinding& kelm = KelmLibraryBinding::Instance();
  if (id == nullptr || kelm.IsReady() == 0) return 0;
  id->clear();
  std::string xml;
  if (kelm.FetchDefaultUserInfo(&xml)) {
    try {
      CDeviceTokenPersonIdXMLParser parser;
      parser.Parse(xml);
      *id = parser.GetUserId();
    } catch (...) {
      win::OutputDebugStringW(u"COrviaDataManager::GetDefaultUserId");
      id->clear();
    }
  }
  return id->empty() ? 0 : 1;
}

COrviaDataManager::GrantOutcome COrviaDataManager::RunAuthorizationCodeGrant(const std::string& code) {
  std::string client_id, client_secret, held_refresh;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The sign-on checked this host too, but mutex_ was released since, so it is tested again
    // before device_id changes.
    if (TokenEndpointUrl(fields_.identity_host).empty()) return GrantOutcome::kNotSent;
    fields_.device_id = GetProcessGuidString();
    client_id = fields_.identity_client_id;
    client_secret = fields_.identity_client_secret;
    held_refresh = fields_.refresh_token;
  }
  TokenAnswer answer;
  // The request runs without mutex_, on the copies taken above; CommitTokenAnswer locks that mutex
  // itself, so it must be free by then.
  const GrantOutcome outcome = PostGrant(TokenAnswer::kAuthorizationCodeGrant,
                                         AuthorizationCodeForm(client_id, client_secret, code), held_refresh, &answer);
  if (outcome != GrantOutcome::kGranted) return outcome;
  CommitTokenAnswer(answer);
  uint16_t persist = 1;
  // If the full save fails, the second call passes no refresh token, device token or device id, so
  // that the access token may still be stored. The outcome stays kGranted even if both fail, as
  // the tokens are already in fields_.
  if (updateTolomaCredentials(&persist) == 0) {
    persist = 0;
    updateTolomaCredentials(&persist);
  }
  WriteShareIdentityFromFields();
  return GrantOutcome::kGranted;
}

uint16_t COrviaDataManager::SignInWithIdentityLibrary() {
  if (!EnsureConfiguration()) return 0;
  // Held through the rest of the sign-on, while mutex_ is taken only for short reads and writes of
  // fields_. The order is renewal_mutex_ first, then mutex_.
  std::lock_guard<std::recursive_mutex> renewal(renewal_mutex_);
  try {
    // Without an identity service, a client secret or a success page the
    // sign-on cannot succeed: fail before the user id is touched, so that no
    // empty user id is saved and later read as a change of user.
    const std::string success_page = CheckedSuccessPageUrl();
    if (success_page.empty()) {
      win::OutputDebugStringW(u"COrviaDataManager::SignInWithIdentityLibrary: no valid success page");
      return 0;
    }
    std::string client_id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (TokenEndpointUrl(fields_.identity_host).empty() || fields_.identity_client_secret.empty()) return 0;
      client_id = fields_.identity_client_id;
    }
    KelmLibraryBinding& kelm = KelmLibraryBinding::Instance();
    kelm.Load(1);
    if (kelm.IsReady() == 0) return 0;
    std::string default_user;
    if (GetDefaultUserId(&default_user) == 0) return 0;

    const std::string jump = kelm.FetchJumpUrl(default_user, client_id, success_page, SignOnTimeoutMs());
    if (jump.empty() || !IsAbsoluteHttpsUrl(jump)) return 0;

    std::string code;
    {
      std::unique_ptr<CHttpRequest> request = NewRequest("GET", jump);
      if (!request) return 0;
      request->SetHeader("Content-Type", kFormContentType);
      const uint32_t result = request->Send(0);
      // A 200 goes on as well, but without a code in its Location header the test below ends the
      // sign-on before the user id changes.
      if (result != 200 && result != 301) return 0;
      std::string location;
      request->GetResponseHeader(&location, "Location");
      code = CodeOfLocation(location);
    }
    if (code.empty()) return 0;

    std::string previous_user;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      previous_user = fields_.user_id;
      fields_.user_id = default_user;
    }
    const GrantOutcome outcome = RunAuthorizationCodeGrant(code);
    if (outcome == GrantOutcome::kNotSent) {
      // The identity service went away meanwhile (a migration): as if never
      // started.
      std::lock_guard<std::mutex> lock(mutex_);
      fields_.user_id = previous_user;
      return 0;
    }
    const bool ok = outcome == GrantOutcome::kGranted;
    std::string user_id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // With "A" held before and "B" as default user, a grant keeps "B", kNotSent has restored "A"
      // and left the registry alone, and any other failed outcome clears the id, so an empty
      // tClientGUID is written.
      if (!ok) fields_.user_id.clear();
      user_id = fields_.user_id;
    }
    WriteRegistryStrings(u"Kelm", {{u"tClientGUID", Utf8ToWide(user_id)}});
    return ok ? 1 : 0;
  } catch (...) {
    win::OutputDebugStringW(u"COrviaDataManager::SignInWithIdentityLibrary");
    return 0;
  }
}
