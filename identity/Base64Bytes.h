// Strict Base64 (RFC 4648 alphabet, "=" padding, no line breaks) of the
// credential store's records. Unlike the lenient Base64Decode of the
// utilities, decoding refuses any text that is not exactly Base64.
#ifndef NIMBREL_IDENTITY_BASE64BYTES_H_
#define NIMBREL_IDENTITY_BASE64BYTES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

// Characters that n bytes encode to: ((n + 2) / 3) * 4.
constexpr size_t Base64EncodedLength(size_t n) { return (n + 2) / 3 * 4; }

// Writes Base64EncodedLength(n) characters (no NUL) to `out`.
void Base64EncodeBytes(const uint8_t* bytes, size_t n, char* out);

// Replaces `*out` with the bytes `text` encodes. When n is a multiple of 4,
// one or two trailing "=" are dropped first; then every group of 4
// characters gives 3 bytes and a final group of 2 or 3 gives 1 or 2. False
// for a final group of 1 or any character outside the alphabet (also an "="
// anywhere else); `*out` is then empty.
bool Base64DecodeBytes(const char* text, size_t n, std::vector<uint8_t>* out);

#endif  // NIMBREL_IDENTITY_BASE64BYTES_H_
