// Random identifiers and tokens, and the refresh token in JSON Web Token form.
// Every text here is made of URL- and form-safe characters (letters, digits,
// "-", "_", "."), so clients may send them without any encoding.
#ifndef NIMBREL_STANDINS_SERVICES_TOKENS_H_
#define NIMBREL_STANDINS_SERVICES_TOKENS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::services {

// `bytes` random bytes from OpenSSL's generator, base64url without padding.
std::string RandomToken(size_t bytes);

// A random version-4 UUID, lower-case 8-4-4-4-12.
std::string RandomUuid();

std::string Base64UrlEncode(std::string_view data);

// Milliseconds since 1970 UTC.
int64_t NowMs();

// A signed JWT (HS256 under `key`) whose payload carries "expires_in" as a
// decimal string of milliseconds. The payload segment uses no "-" or "_", so a
// reader that knows only the standard Base64 alphabet decodes it in full.
std::string MakeRefreshJwt(std::string_view key, std::string_view user_id, std::string_view session_id,
                           int64_t lifetime_ms);

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_TOKENS_H_
