/*
 * Rewrites text so that a terminal shows control characters instead of obeying them. Printable
 * walks the bytes once and asks SequenceLength about each byte from 0x80 up, so multi-byte
 * characters are copied or escaped whole.
 */
#include "standins/host/TerminalText.h"

#include <cstdint>
#include <cstdio>

namespace {

void AppendHexEscape(std::string* out, const char* form, unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, form, value);
  out->append(text);
}

// Length of the well-formed UTF-8 sequence at `at` (overlong forms and
// surrogates are not), or 0.
size_t SequenceLength(std::string_view s, size_t at) {
  // Reading past the end gives 0, which is no continuation byte, so a sequence cut off by the end
  // fails.
  const auto byte = [&](size_t i) { return at + i < s.size() ? static_cast<uint8_t>(s[at + i]) : 0; };
  const auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  const uint8_t lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) return cont(byte(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // E0 80 80 would be overlong, and ED A0 80 would be the surrogate U+D800.
    const uint8_t low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    return byte(1) >= low && byte(1) <= high && cont(byte(2)) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const uint8_t low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    return byte(1) >= low && byte(1) <= high && cont(byte(2)) && cont(byte(3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      AppendHexEscape(&out, "\\x%02x", b);
      ++i;
    } else if (b < 0x80) {
      out.push_back(text[i]);
      ++i;
    } else if (const size_t n = SequenceLength(text, i)) {
      // U+0080 to U+009F are C2 80 to C2 9F.
      const auto second = static_cast<uint8_t>(text[i + 1]);
      if (b == 0xC2 && second <= 0x9F) {
        // After C2 the second byte equals the code point: C2 9B is U+009B.
        AppendHexEscape(&out, "\\u%04x", second);
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
    } else {
      // Only one byte is consumed, so E2 41 becomes "\xe2A" and the A survives.
      AppendHexEscape(&out, "\\x%02x", b);
      ++i;
    }
  }
  return out;
}
