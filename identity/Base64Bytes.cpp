/*
 * Converts between bytes and Base64 text by packing three bytes, or four 6-bit values, into one
 * integer and shifting the parts back out. Both directions handle whole groups first and the
 * shorter last group separately.
 */
#include "identity/Base64Bytes.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63, or -1 outside the alphabet.
int ValueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void Base64EncodeBytes(const uint8_t* bytes, size_t n, char* out) {
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = static_cast<uint32_t>(bytes[i]) << 16 | static_cast<uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  // The missing bytes count as zero bits. The single byte 0x4D gives v = 0x4D0000, whose top two
  // 6-bit values are 19 and 16, so the output is "TQ==".
  if (i < n) {
    const bool two = i + 1 < n;
    const uint32_t v = static_cast<uint32_t>(bytes[i]) << 16 | (two ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0);
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = two ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
}

bool Base64DecodeBytes(const char* text, size_t n, std::vector<uint8_t>* out) {
  out->clear();
  // Padding is dropped only from a complete length: "TQ==" becomes "TQ", while "TQ=" keeps its "="
  // and fails in the loop.
  if (n % 4 == 0) {
    for (int k = 0; k < 2 && n > 0 && text[n - 1] == '='; ++k) --n;
  }
  if (n % 4 == 1) return false;
  out->reserve(n / 4 * 3 + 2);
  uint32_t acc = 0;
  size_t held = 0;
  for (size_t i = 0; i < n; ++i) {
    const int v = ValueOf(text[i]);
    if (v < 0) {
      out->clear();
      return false;
    }
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++held == 4) {
      out->push_back(static_cast<uint8_t>(acc >> 16));
      out->push_back(static_cast<uint8_t>(acc >> 8));
      out->push_back(static_cast<uint8_t>(acc));
      acc = 0;
      held = 0;
    }
  }
  // Two characters hold 12 bits, of which the upper 8 are the byte: "TQ" gives 19 * 64 + 16 =
  // 1232, and 1232 >> 4 is 0x4D. Three hold 18 bits, hence the shifts by 10 and 2.
  if (held == 2) {
    out->push_back(static_cast<uint8_t>(acc >> 4));
  } else if (held == 3) {
    out->push_back(static_cast<uint8_t>(acc >> 10));
    out->push_back(static_cast<uint8_t>(acc >> 2));
  }
  return true;
}
