/*
 * Converts between UTF-8 and UTF-16, decodes Base64, compares and scans text, and formats into
 * fixed buffers. Conversions and the case-blind comparison are passed to the platform's text
 * functions. Both formatting functions collect their arguments and leave the bounds and the
 * failure result to FormatBounded.
 */
#include "runtime/util/TextUtils.h"

#include <cstdarg>
#include <cstdio>

#include "platform/text/ascii.h"
#include "platform/text/utf.h"
#include "runtime/base/KQString.h"

std::string WideToUtf8(std::u16string_view wide) { return nimbrel::text::Utf16ToUtf8(wide); }
std::u16string Utf8ToWide(std::string_view utf8) { return nimbrel::text::Utf8ToUtf16(utf8); }
std::string WStringToString(std::u16string_view wide) { return nimbrel::text::Utf16ToUtf8(wide); }
std::u16string StringToWString(std::string_view utf8) { return nimbrel::text::Utf8ToUtf16(utf8); }

namespace {

// Value of a Base64 character, or -1 outside the alphabet.
constexpr int8_t Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int32_t FormatBounded(char* buffer, size_t size, const char* format, va_list args) {
  if (buffer == nullptr || size == 0) return -1;
  const int written = format == nullptr ? -1 : std::vsnprintf(buffer, size, format, args);
  // vsnprintf returns the length the whole text needs without its NUL, so size itself is already
  // too long: with size 4 "abc" fits and "abcd" does not.
  if (written < 0 || static_cast<size_t>(written) >= size) {
    buffer[0] = '\0';
    return -1;
  }
  return written;
}

}  // namespace

std::string Base64Decode(std::string_view text) {
  std::string out;
  // Three bytes for each full group and at most two from a partial one, so the string does not
  // grow again.
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int held = 0;  // characters in the current group
  for (unsigned char c : text) {
    const int8_t v = Base64Value(c);
    if (v < 0) break;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++held == 4) {
      // Four values of 6 bits make 24, and each cast keeps the low 8 bits of its shift: "TWFu"
      // gives "Man".
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      held = 0;
    }
  }
  // Two characters hold 12 bits, of which the last 4 are filler: "TQ" gives "M". Three hold 18 and
  // drop 2. A single one holds less than a byte and gives nothing.
  if (held == 2) {
    out.push_back(static_cast<char>(bits >> 4));
  } else if (held == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return nimbrel::text::EqualsIgnoreAsciiCase(a, b); }

bool HasControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes of 0x80 and above would be negative and pass for controls below
    // 0x20.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

int32_t FormatIntoBuffer(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t written = FormatBounded(buffer, size, format, args);
  va_end(args);
  return written;
}

int32_t FormatIntoBuffer256(char (&buffer)[256], const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The parameter is a reference to an array, so sizeof gives 256 and not the size of a pointer.
  const int32_t written = FormatBounded(buffer, sizeof(buffer), format, args);
  va_end(args);
  return written;
}
