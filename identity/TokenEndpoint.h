// The identity service's token endpoint: its address and the form bodies of
// the three grants. Every value is form-encoded (all but the unreserved
// characters A-Z a-z 0-9 - . _ ~ as "%XX"), so tokens, hex and UUID texts go
// out byte for byte while a value holding "&", "=" or "+" can never add or
// change a field. Bodies hold secrets: never log them.
#ifndef NIMBREL_IDENTITY_TOKENENDPOINT_H_
#define NIMBREL_IDENTITY_TOKENENDPOINT_H_

#include <string>
#include <string_view>

extern const char kTokenPath[];         // "/kelm/token/v1"
extern const char kFormContentType[];  // "application/x-www-form-urlencoded"
// Asked for by the refresh grant and by the identity library's
// continue-token fetch.
extern const char kTokenScopeList[];

// Appends `value`, form-encoded, to `out`.
void AppendFormValue(std::string* out, std::string_view value);

// identity host + kTokenPath, or empty unless that is an absolute https URL
// (an identity host dropped by a migration gives empty).
std::string TokenEndpointUrl(const std::string& identity_host);

std::string RefreshTokenForm(std::string_view client_id, std::string_view client_secret,
                             std::string_view refresh_token);
std::string DeviceForm(std::string_view device_id, std::string_view client_id, std::string_view client_secret,
                       std::string_view device_token);
std::string AuthorizationCodeForm(std::string_view client_id, std::string_view client_secret,
                                  std::string_view code);

#endif  // NIMBREL_IDENTITY_TOKENENDPOINT_H_
