// Input: any bytes, read two ways. As text, both decoders run on it and must
// agree wherever both accept it. As data, the strict encoder's text must
// decode back to it with either decoder. Every buffer is a heap block of its
// exact size, so a read or write past either end is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "identity/Base64Bytes.h"
#include "runtime/util/TextUtils.h"

namespace {

bool InAlphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Bytes that k alphabet characters decode to (a lone final character gives
// none).
size_t DecodedSize(size_t k) { return k / 4 * 3 + (k % 4 == 0 ? 0 : k % 4 - 1); }

bool Same(const std::string& a, const std::vector<uint8_t>& b) {
  return a.size() == b.size() && (b.empty() || std::memcmp(a.data(), b.data(), b.size()) == 0);
}

void DecodeText(const char* text, size_t n) {
  size_t k = 0;  // the alphabet prefix, all the lenient decoder reads
  while (k < n && InAlphabet(static_cast<unsigned char>(text[k]))) ++k;

  const std::string lenient = Base64Decode(std::string_view(text, n));
  if (lenient.size() != DecodedSize(k)) __builtin_trap();

  // The strict decoder takes the prefix alone unless it ends in a lone
  // character, and then reads the same bytes.
  std::vector<uint8_t> strict = {1, 2, 3};
  const bool prefix_ok = Base64DecodeBytes(text, k, &strict);
  if (prefix_ok != (k % 4 != 1)) __builtin_trap();
  if (prefix_ok ? !Same(lenient, strict) : !strict.empty()) __builtin_trap();

  // On the whole text: what it accepts, the lenient decoder reads alike.
  strict.assign(3, 0);
  if (Base64DecodeBytes(text, n, &strict)) {
    if (!Same(lenient, strict)) __builtin_trap();
  } else if (!strict.empty()) {
    __builtin_trap();
  }
}

void RoundTrip(const uint8_t* data, size_t n) {
  const size_t length = Base64EncodedLength(n);
  if (length % 4 != 0 || length < n) __builtin_trap();
  std::unique_ptr<char[]> text(new char[length]);
  Base64EncodeBytes(data, n, text.get());

  size_t padding = 0;
  while (padding < length && text[length - 1 - padding] == '=') ++padding;
  if (padding != (3 - n % 3) % 3) __builtin_trap();
  for (size_t i = 0; i < length - padding; ++i) {
    if (!InAlphabet(static_cast<unsigned char>(text[i]))) __builtin_trap();
  }

  std::vector<uint8_t> strict;
  if (!Base64DecodeBytes(text.get(), length, &strict)) __builtin_trap();
  if (strict.size() != n || (n != 0 && std::memcmp(strict.data(), data, n) != 0)) __builtin_trap();

  const std::string lenient = Base64Decode(std::string_view(text.get(), length));
  if (!Same(lenient, strict)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> text(new char[size]);
  if (size != 0) std::memcpy(text.get(), data, size);
  DecodeText(text.get(), size);
  RoundTrip(data, size);
  return 0;
}
