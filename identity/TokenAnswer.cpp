/*
 * Reads token answers as JSON and works out expiry times as saturating 64-bit sums. Read resets
 * the object, fills it by grant and judges success from the resulting fields. For a refresh token
 * it calls PayloadExpiry, which decodes the token's middle segment and parses that as a second
 * JSON document. The helpers are strict: text that is not wholly Base64, or not wholly a 64-bit
 * decimal number, is refused as a whole.
 */
#include "identity/TokenAnswer.h"

#include <limits>

#include "runtime/json/JSONDocument.h"

namespace {

// -1 for a byte outside both Base64 alphabets.
int Base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Base64url or standard Base64, with or without "=" padding; false for any
// other byte, a misplaced "=" or a length no encoding gives.
bool DecodeSegment(std::string_view text, std::string* out) {
  size_t end = text.size();
  // Strips two "=" at most; a third stays in the text and fails below as a non-digit.
  for (int pad = 0; pad < 2 && end > 0 && text[end - 1] == '='; ++pad) --end;
  if (end < text.size() && text.size() % 4 != 0) return false;  // padding only makes whole groups
  // A single leftover digit carries 6 bits, too few for a byte.
  if (end % 4 == 1) return false;
  out->clear();
  out->reserve(end / 4 * 3 + 2);
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < end; ++i) {
    const int digit = Base64Digit(static_cast<unsigned char>(text[i]));
    if (digit < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(digit);
    if (++count == 4) {
      out->push_back(static_cast<char>((bits >> 16) & 0xFF));
      out->push_back(static_cast<char>((bits >> 8) & 0xFF));
      out->push_back(static_cast<char>(bits & 0xFF));
      bits = 0;
      count = 0;
    }
  }
  // Two leftover digits hold 12 bits: one byte, with the low 4 dropped. Three hold 18 bits: two
  // bytes, with the low 2 dropped.
  if (count == 2) {
    out->push_back(static_cast<char>((bits >> 4) & 0xFF));
  } else if (count == 3) {
    out->push_back(static_cast<char>((bits >> 10) & 0xFF));
    out->push_back(static_cast<char>((bits >> 2) & 0xFF));
  }
  return true;
}

// Decimal digits with an optional "-", nothing else, within 64 bits.
bool ParseStrictInt64(std::string_view text, int64_t* value) {
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // Nineteen digits reach at most 9999999999999999999, below 2^64, so the sum cannot wrap. Leading
  // zeros count towards the 19.
  if (text.empty() || text.size() > 19) return false;
  uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  }
  // INT64_MIN has magnitude 2^63, one more than INT64_MAX, hence the extra 1 for negatives.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (magnitude > limit) return false;
  *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

std::optional<std::string> StringAt(const JSONDocument& doc, std::string_view path) {
  std::string value;
  if (doc.GetString(path, &value)) return value;
  return std::nullopt;
}

}  // namespace

int64_t TokenAnswer::ParseExpiryText(std::string_view text) {
  int64_t value = 0;
  return ParseStrictInt64(text, &value) && value > 0 ? value : 0;
}

int64_t TokenAnswer::ExpiryAfter(int64_t now, int64_t ms) {
  if (ms <= 0) return now;
  // Compares by subtraction, because now + ms could itself overflow.
  if (now > std::numeric_limits<int64_t>::max() - ms) return std::numeric_limits<int64_t>::max();
  return now + ms;
}

int64_t TokenAnswer::PayloadExpiry(std::string_view token, int64_t now) {
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return 0;
  const size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return 0;
  std::string payload;
  if (!DecodeSegment(token.substr(first + 1, second - first - 1), &payload)) return 0;
  JSONDocument doc;
  doc.Parse(payload.data(), payload.size());
  if (doc.HasParseError()) return 0;
  std::string text;
  int64_t ms = 0;
  if (!doc.GetString("[expires_in]", &text) || !ParseStrictInt64(text, &ms) || ms <= 0) return 0;
  return ExpiryAfter(now, ms);
}

// The object is reset first, so held_refresh_token must not view this object's own refresh_token.
bool TokenAnswer::Read(Grant grant, std::string_view body, int64_t now, std::string_view held_refresh_token) {
  *this = TokenAnswer();
  JSONDocument doc;
  doc.Parse(body.data(), body.size());
  if (doc.HasParseError()) return false;

  access_token = StringAt(doc, "[access_token]").value_or(std::string());
  int64_t expires_in = 0;
  // A lifetime of 5000 becomes 20000, which leaves 10000 ms of use before the renewal margin
  // begins.
  if (!doc.GetInt64("[expires_in]", &expires_in) || expires_in < kShortestAccessLifetimeMs) {
    expires_in = kShortestAccessLifetimeMs;
  }
  access_token_expiry = ExpiryAfter(now, expires_in);

  // The refresh grant sets name and e-mail even when the answer lacks them, as empty texts; the
  // other grants leave them unset.
  if (grant == kRefreshGrant) {
    display_name = StringAt(doc, "[displayName]").value_or(std::string());
    token_email = StringAt(doc, "[email]").value_or(std::string());
  } else {
    display_name = StringAt(doc, "[displayName]");
    if (!display_name) display_name = StringAt(doc, "[name]");
    first_name = StringAt(doc, "[first_name]");
    token_email = StringAt(doc, "[email]");
    token_user_id = StringAt(doc, "[userId]").value_or(std::string());
  }

  refresh_token = StringAt(doc, "[refresh_token]");
  if (refresh_token) {
    refresh_token_expiry = PayloadExpiry(*refresh_token, now);
  } else if (grant == kDeviceGrant) {
    // An empty but set token hides the held one in the test below, so a device answer without a
    // refresh token fails.
    refresh_token = std::string();
  }

  const std::string_view refresh = refresh_token ? std::string_view(*refresh_token) : held_refresh_token;
  return !access_token.empty() && access_token_expiry != 0 && !refresh.empty();
}
