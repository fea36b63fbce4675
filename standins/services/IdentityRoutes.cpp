/*
 * Serves the sign-in side of the services: a token endpoint, a jump link that issues an
 * authorization code, logout and a plain landing page. Jump turns a link's token into a code
 * placed in the Location header, and a client then redeems that code at Token for access and
 * refresh tokens. Codes, tokens and sessions live in ServicesState; the code here parses input,
 * picks the grant and shapes the answers. Token reports errors as OAuth JSON, whereas Jump and
 * Logout answer with HTML pages.
 */
#include "standins/services/IdentityRoutes.h"

#include <strings.h>

namespace nimbrel::services {
namespace {

using nlohmann::json;

// Gives -1 for a byte that is no hex digit, which FormDecode also uses to mark digits beyond the
// end of the input.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: "+" becomes a space and "%41" becomes 4 * 16 + 1 = 65, the letter A. An
// escape that is cut short or not hex, such as "%4" or "%zz", fails the whole text.
bool FormDecode(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out->push_back(' ');
    } else if (in[i] == '%') {
      const int hi = i + 1 < in.size() ? HexValue(in[i + 1]) : -1;
      const int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      // Passes the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out->push_back(in[i]);
    }
  }
  return true;
}

// OAuth clients expect error as a flat string beside error_description, not the nested object that
// Exchange::Error writes.
void OAuthError(Exchange& exchange, int status, const std::string& error, const std::string& description) {
  exchange.Json(status, {{"error", error}, {"error_description", description}}, "application/json;charset=utf-8");
  exchange.response().set_header("Cache-Control", "no-store");
}

}  // namespace

IdentityRoutes::IdentityRoutes(ServicesState* state, std::string success_page)
    : state_(state), success_page_(std::move(success_page)) {}

void IdentityRoutes::Register(Router* router) {
  // Token works on exchange.body(), so this route has to be buffered.
  router->Add("POST", "/kelm/token/v1", BodyMode::kBuffered, [this](Exchange& e) { Token(e); });
  router->Add("GET", "/kelm/jump/v1", BodyMode::kBuffered, [this](Exchange& e) { Jump(e); });
  router->Add("GET", "/kelm/logout/v1", BodyMode::kBuffered, [this](Exchange& e) { Logout(e); });
  router->Add("GET", "/folinaroauth/success.html", BodyMode::kBuffered, [this](Exchange& e) { SuccessPage(e); });
}

// Splits at "&" before decoding, so an encoded "%26" stays part of its value. Empty fields are
// passed over: "a=1&&b=2" gives two entries, and an empty body gives an empty map with success. On
// failure *out may hold the fields read so far.
bool IdentityRoutes::ParseForm(const std::string& body, std::map<std::string, std::string>* out) {
  out->clear();
  size_t from = 0;
  while (from <= body.size()) {
    size_t end = body.find('&', from);
    if (end == std::string::npos) end = body.size();
    const std::string field = body.substr(from, end - from);
    from = end + 1;
    if (field.empty()) {
      // Reached for an empty body or after a trailing "&": for "a=1&", from is 4, equal to the
      // size, so one more round runs and finds an empty field.
      if (end == body.size()) break;
      continue;
    }
    const size_t eq = field.find('=');
    std::string name;
    std::string value;
    // Without "=", eq is npos and substr takes the whole field as the name, leaving the value
    // empty.
    if (!FormDecode(field.substr(0, eq), &name) ||
        !FormDecode(eq == std::string::npos ? std::string() : field.substr(eq + 1), &value)) {
      return false;
    }
    // emplace refuses a name already present, so "a=1&a=2" fails instead of one value silently
    // winning.
    if (name.empty() || !out->emplace(name, value).second) return false;
  }
  return true;
}

bool IdentityRoutes::RedirectAllowed(const std::string& uri) const {
  return uri.compare(0, success_page_.size(), success_page_) == 0;
}

void IdentityRoutes::Token(Exchange& exchange) {
  const std::string type = exchange.Header("Content-Type");
  // The media type is 33 bytes long, and comparing only those lets a parameter such as a charset
  // follow it.
  if (strncasecmp(type.c_str(), "application/x-www-form-urlencoded", 33) != 0) {
    return OAuthError(exchange, 400, "invalid_request", "the body must be application/x-www-form-urlencoded");
  }
  std::map<std::string, std::string> form;
  if (!ParseForm(exchange.body(), &form)) {
    return OAuthError(exchange, 400, "invalid_request", "malformed or repeated form field");
  }
  // A missing field reads as empty, so the code below cannot tell it from one sent without a
  // value.
  auto field = [&](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  const std::string grant = field("grant_type");
  if (grant.empty()) return OAuthError(exchange, 400, "invalid_request", "grant_type is required");
  // Checked before any grant is redeemed, so a wrong client never gets as far as using a code or
  // token.
  if (!state_->CheckClient(field("client_id"), field("client_secret"))) {
    return OAuthError(exchange, 401, "invalid_client", "unknown client or wrong secret");
  }
  TokenAnswer answer;
  Outcome outcome;
  if (grant == "authorization_code") {
    outcome = state_->RedeemAuthorizationCode(field("code"), &answer);
  } else if (grant == "refresh_token") {
    outcome = state_->RedeemRefreshToken(field("refresh_token"), &answer);
  } else if (grant == "device") {
    outcome = state_->RedeemDeviceToken(field("device_id"), field("device_token"), &answer);
  } else {
    return OAuthError(exchange, 400, "unsupported_grant_type", "grant_type " + grant + " is not supported");
  }
  if (!outcome.ok()) return OAuthError(exchange, outcome.status, outcome.code, outcome.message);
  const UserConfig& user = answer.user;
  const std::string name = (user.first_name + " " + user.last_name);
  exchange.Json(200,
                {{"token_type", "bearer"},
                 {"access_token", answer.access_token},
                 {"expires_in", answer.expires_in_ms},
                 {"refresh_token", answer.refresh_token},
                 {"userId", user.id},
                 {"email", user.email},
                 {"displayName", user.display_name},
                 {"name", name == " " ? user.display_name : name},
                 {"first_name", user.first_name},
                 {"last_name", user.last_name}},
                "application/json;charset=utf-8");
  exchange.response().set_header("Cache-Control", "no-store");
}

void IdentityRoutes::Jump(Exchange& exchange) {
  std::string target = exchange.Param("redirect_uri");
  if (target.empty()) target = success_page_;
  if (!RedirectAllowed(target)) return exchange.Html(400, "Sign-in failed", "The redirect address is not allowed.");
  const std::string client_id = exchange.Param("client_id");
  const std::string response_type = exchange.Param("response_type");
  // Both parameters are optional and are checked only when the link carries them.
  if ((!client_id.empty() && client_id != state_->config().client_id) ||
      (!response_type.empty() && response_type != "code")) {
    return exchange.Html(400, "Sign-in failed", "The sign-in link names another client or answer.");
  }
  const std::string code = state_->IssueAuthorizationCode(exchange.Param("token"));
  // An empty code is how IssueAuthorizationCode's refusal shows here; nothing is put in Location
  // then.
  if (code.empty()) return exchange.Html(400, "Sign-in failed", "The sign-in link is not valid.");
  // A target that already has a query is extended with "&": one ending in "?x=1" gets "&code=" and
  // the code, while one without a query gets "?code=".
  const std::string location = target + (target.find('?') == std::string::npos ? "?" : "&") + "code=" + code;
  // Answered 200 with the address in "Location", so that a client that
  // follows redirects on its own still sees the code.
  exchange.Html(200, "Signed in", "You are signed in.");
  exchange.response().set_header("Location", location);
  exchange.response().set_header("Cache-Control", "no-store");
}

void IdentityRoutes::Logout(Exchange& exchange) {
  const std::string target = exchange.Param("redirect_uri");
  // Unlike Jump, there is no fallback to success_page_: the caller must name the address.
  if (target.empty() || !RedirectAllowed(target)) {
    return exchange.Html(400, "Sign-out failed", "The redirect address is missing or not allowed.");
  }
  // Runs after the address check, so a refused redirect leaves the session as it was.
  if (!state_->EndSession(exchange.Param("access_token"))) {
    return exchange.Html(200, "Sign-out failed", "This session is not known.");
  }
  exchange.response().set_redirect(target, 302);
  exchange.response().set_header("Cache-Control", "no-store");
}

void IdentityRoutes::SuccessPage(Exchange& exchange) { exchange.Html(200, "Done", "You may close this window."); }

}  // namespace nimbrel::services
