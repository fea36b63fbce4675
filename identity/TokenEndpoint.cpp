/*
 * Builds the token address and the request bodies of three grants. The form functions go through
 * FormBuilder, which copies field names as written and passes values to AppendFormValue, so the
 * encoding sits in one place. Nothing here keeps state or sends a request.
 */
#include "identity/TokenEndpoint.h"

#include "identity/HttpsUrl.h"

const char kTokenPath[] = "/kelm/token/v1";
const char kFormContentType[] = "application/x-www-form-urlencoded";
// One text, sent as a single encoded value: its commas go out as "%2C" and its spaces as "%20".
const char kTokenScopeList[] =
    "BrevantID, openid, veltrix, sign_user_login, agreement_read, agreement_write, agreement_sign, "
    "sign_user_read, ZDAPI, ulm.manage, additional_info.projectedProductContext, pek.core.services";

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Literal is for fixed text that holds "&" and "="; anything variable must go through Value.
struct FormBuilder {
  std::string text;
  FormBuilder& Literal(std::string_view s) {
    text.append(s);
    return *this;
  }
  FormBuilder& Value(std::string_view v) {
    AppendFormValue(&text, v);
    return *this;
  }
};

}  // namespace

void AppendFormValue(std::string* out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out->reserve(out->size() + value.size());
  for (const char ch : value) {
    // Without the unsigned cast a byte such as 0xE9 could be negative and index outside kHex; here
    // it gives "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out->push_back(ch);
    } else {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    }
  }
}

std::string TokenEndpointUrl(const std::string& identity_host) {
  std::string url = identity_host + kTokenPath;
  if (identity_host.empty() || !IsAbsoluteHttpsUrl(url)) return std::string();
  return url;
}

std::string RefreshTokenForm(std::string_view client_id, std::string_view client_secret,
                             std::string_view refresh_token) {
  // The chain works on a temporary; its text is copied into the result before the temporary goes.
  return FormBuilder()
      .Literal("grant_type=refresh_token&client_id=")
      .Value(client_id)
      .Literal("&client_secret=")
      .Value(client_secret)
      .Literal("&refresh_token=")
      .Value(refresh_token)
      .Literal("&scope=")
      .Value(kTokenScopeList)
      .text;
}

std::string DeviceForm(std::string_view device_id, std::string_view client_id, std::string_view client_secret,
                       std::string_view device_token) {
  return FormBuilder()
      .Literal("grant_type=device&device_id=")
      .Value(device_id)
      .Literal("&client_id=")
      .Value(client_id)
      .Literal("&client_secret=")
      .Value(client_secret)
      .Literal("&device_token=")
      .Value(device_token)
      .text;
}

std::string AuthorizationCodeForm(std::string_view client_id, std::string_view client_secret,
                                  std::string_view code) {
  return FormBuilder()
      .Literal("grant_type=authorization_code&client_id=")
      .Value(client_id)
      .Literal("&client_secret=")
      .Value(client_secret)
      .Literal("&code=")
      .Value(code)
      .text;
}
