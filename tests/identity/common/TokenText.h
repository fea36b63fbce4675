// Token texts for tests: JWT-shaped refresh tokens and token-endpoint
// answers as raw HTTP.
#ifndef NIMBREL_TESTS_IDENTITY_COMMON_TOKENTEXT_H_
#define NIMBREL_TESTS_IDENTITY_COMMON_TOKENTEXT_H_

#include <cstdint>
#include <string>

namespace nimbrel::test {

inline std::string Base64(const std::string& bytes, bool url, bool pad) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

inline std::string Jwt(const std::string& payload, bool url = true, bool pad = false) {
  return "eyJhbGciOiJIUzI1NiJ9." + Base64(payload, url, pad) + ".c2ln";
}

// A refresh token whose payload gives `lifetime_ms`.
inline std::string RefreshJwt(int64_t lifetime_ms) {
  return Jwt(R"({"expires_in":")" + std::to_string(lifetime_ms) + R"("})");
}

// A 200 answer carrying `json`, as the raw test server sends it.
inline std::string HttpOk(const std::string& json, const std::string& extra_headers = std::string()) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
         "\r\n" + extra_headers + "Connection: close\r\n\r\n" + json;
}

// The body of a captured request (after its head).
inline std::string BodyOf(const std::string& request) {
  const size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

}  // namespace nimbrel::test

#endif  // NIMBREL_TESTS_IDENTITY_COMMON_TOKENTEXT_H_
