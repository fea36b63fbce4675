/*
 * Draws random bytes from OpenSSL and turns them into tokens, UUIDs and signed refresh tokens. One
 * base64url encoder serves the random tokens and all three segments of a JWT. The JWT builder
 * encodes a fixed header and the claims, joins them with a dot and signs that text. If the random
 * source fails, an exception goes up to the caller instead of a weak value.
 */
#include "standins/services/Tokens.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace nimbrel::services {
namespace {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return out;
}

}  // namespace

std::string Base64UrlEncode(std::string_view data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to whole groups of four: 16 bytes reserve 24 characters, of which 22 are written as
  // there is no padding.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte from 0x80 up would otherwise
    // sign-extend over its neighbours' bits.
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One byte left over gives two characters and two give three, so "f" (0x66) becomes "Zg".
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::string RandomToken(size_t bytes) { return Base64UrlEncode(RandomBytes(bytes)); }

std::string RandomUuid() {
  std::string b = RandomBytes(16);
  // Sets the version to 4 and the variant bits to binary 10: 0xAB in byte 6 becomes 0x4B, 0xFF in
  // byte 8 becomes 0xBF.
  b[6] = char((uint8_t(b[6]) & 0x0f) | 0x40);
  b[8] = char((uint8_t(b[8]) & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                uint8_t(b[0]), uint8_t(b[1]), uint8_t(b[2]), uint8_t(b[3]), uint8_t(b[4]), uint8_t(b[5]),
                uint8_t(b[6]), uint8_t(b[7]), uint8_t(b[8]), uint8_t(b[9]), uint8_t(b[10]), uint8_t(b[11]),
                uint8_t(b[12]), uint8_t(b[13]), uint8_t(b[14]), uint8_t(b[15]));
  return text;
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string MakeRefreshJwt(std::string_view key, std::string_view user_id, std::string_view session_id,
                           int64_t lifetime_ms) {
  const std::string header = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  nlohmann::ordered_json claims = {{"id", RandomToken(12)},
                                   {"type", "refresh_token"},
                                   {"sub", std::string(user_id)},
                                   {"sid", std::string(session_id)},
                                   {"created_at", std::to_string(NowMs())},
                                   {"expires_in", std::to_string(lifetime_ms)}};
  // In ASCII text only a byte whose low six bits are 62 or 63 at every third
  // position can encode as "-" or "_"; those bytes (> ? ~ DEL) appear only
  // inside strings here, where a \u escape stands for them.
  std::string json;
  for (char c : claims.dump(-1, ' ', /*ensure_ascii=*/true)) {
    if (c == '>' || c == '?' || c == '~' || c == 0x7f) {
      char escape[7];
      std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(uint8_t(c)));
      json += escape;
    } else {
      json.push_back(c);
    }
  }
  const std::string signing_input = header + "." + Base64UrlEncode(json);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  // The signature covers the encoded segments, so `signing_input` must be sent exactly as signed.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &mac_length);
  return signing_input + "." + Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), mac_length));
}

}  // namespace nimbrel::services
