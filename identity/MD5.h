// MD5 (RFC 1321), for the credential store's value names and entropy. Not a
// security primitive here: it only derives fixed identifiers.
#ifndef NIMBREL_IDENTITY_MD5_H_
#define NIMBREL_IDENTITY_MD5_H_

#include <cstddef>
#include <cstdint>

struct MD5Context {
  uint64_t bitCount;   // bits taken so far, modulo 2^64
  uint32_t state[4];   // A, B, C, D
  uint8_t buffer[64];  // input not yet transformed
  uint8_t digest[16];  // set by MD5Final
};

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const uint8_t* bytes, size_t count);
// Pads, appends the length and writes the digest into context->digest; the
// rest of the context is wiped.
void MD5Final(MD5Context* context);
// One 64-byte block into the state.
void MD5Transform(uint32_t state[4], const uint8_t block[64]);

#endif  // NIMBREL_IDENTITY_MD5_H_
