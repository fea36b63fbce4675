#include "platform/text/utf.h"

#include <cstring>

namespace nimbrel::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i], advancing i. Overlong forms, surrogates,
// values past U+10FFFF and truncated sequences give U+FFFD and consume the
// maximal invalid prefix (one byte at least), as the Unicode standard advises.
inline char32_t DecodeUtf8(const unsigned char* s, size_t n, size_t& i) {
  unsigned char c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  ++i;
  for (size_t k = 0; k < need; ++k) {
    if (i >= n) return kReplacement;
    unsigned char b = s[i];
    if (b < lo || b > hi) return kReplacement;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

inline char32_t DecodeUtf16(const char16_t* s, size_t n, size_t& i) {
  char16_t u = s[i++];
  if (u < 0xD800 || u > 0xDFFF) return u;
  if (u <= 0xDBFF && i < n && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
    char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i] - 0xDC00);
    ++i;
    return cp;
  }
  return kReplacement;
}

inline size_t Utf8Units(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

}  // namespace

void AppendUtf8AsUtf16(std::string_view utf8, std::u16string* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  // UTF-16 never needs more units than the UTF-8 has bytes: size once, write
  // by index, trim at the end.
  const size_t base = out->size();
  out->resize(base + n);
  char16_t* d = out->data() + base;
  size_t i = 0, o = 0;
  while (i < n) {
    // ASCII runs dominate real text: copy them without decoding.
    while (i < n && s[i] < 0x80) d[o++] = static_cast<char16_t>(s[i++]);
    if (i >= n) break;
    char32_t cp = DecodeUtf8(s, n, i);
    if (cp < 0x10000) {
      d[o++] = static_cast<char16_t>(cp);
    } else {
      cp -= 0x10000;
      d[o++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      d[o++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
  }
  out->resize(base + o);
}

void AppendUtf16AsUtf8(std::u16string_view utf16, std::string* out) {
  const char16_t* s = utf16.data();
  const size_t n = utf16.size();
  // At most three bytes per unit (a pair's four bytes come from two units).
  const size_t base = out->size();
  out->resize(base + 3 * n);
  char* d = out->data() + base;
  size_t i = 0, o = 0;
  while (i < n) {
    while (i < n && s[i] < 0x80) d[o++] = static_cast<char>(s[i++]);
    if (i >= n) break;
    char32_t cp = DecodeUtf16(s, n, i);
    if (cp < 0x800) {
      d[o++] = static_cast<char>(0xC0 | (cp >> 6));
      d[o++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      d[o++] = static_cast<char>(0xE0 | (cp >> 12));
      d[o++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      d[o++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      d[o++] = static_cast<char>(0xF0 | (cp >> 18));
      d[o++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      d[o++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      d[o++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  out->resize(base + o);
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  AppendUtf8AsUtf16(utf8, &out);
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  AppendUtf16AsUtf8(utf16, &out);
  return out;
}

size_t Utf16LengthOfUtf8(std::string_view utf8) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t i = 0, units = 0;
  while (i < utf8.size()) units += DecodeUtf8(s, utf8.size(), i) >= 0x10000 ? 2 : 1;
  return units;
}

size_t Utf8LengthOfUtf16(std::u16string_view utf16) {
  size_t i = 0, units = 0;
  while (i < utf16.size()) units += Utf8Units(DecodeUtf16(utf16.data(), utf16.size(), i));
  return units;
}

}  // namespace nimbrel::text
