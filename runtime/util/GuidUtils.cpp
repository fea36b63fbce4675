/*
 * Builds UUID text from sixteen random bytes of the kernel, or from clock, process id and a
 * counter when the kernel gives none. CreateGuidString has the bytes filled, stamps the version
 * and variant bits over them and prints the result as hex; GetProcessGuidString keeps one such
 * text.
 */
#include "runtime/util/GuidUtils.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

uint64_t SplitMix64(uint64_t* state) {
  // The state advances by a fixed odd step and the output is scrambled from it, so successive
  // calls give different words.
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void FillRandom(unsigned char* bytes, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(bytes + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == n) return;
  // Kernel source unavailable: still unique within and across processes,
  // which is all these ids are for (they are not secrets).
  static std::atomic<uint64_t> counter{0};
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The counter separates two calls that read the same clock value within one process.
  uint64_t state = (static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec)) ^
                   (static_cast<uint64_t>(getpid()) << 32) ^ counter.fetch_add(1, std::memory_order_relaxed);
  for (size_t i = got; i < n; i += 8) {
    const uint64_t v = SplitMix64(&state);
    // The last round copies only what remains, and bytes the kernel did deliver are kept.
    std::memcpy(bytes + i, &v, n - i < 8 ? n - i : 8);
  }
}

}  // namespace

std::string CreateGuidString() {
  unsigned char b[16];
  FillRandom(b, sizeof(b));
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[b[i] >> 4]);
    text.push_back(kHex[b[i] & 0xF]);
  }
  return text;
}

std::string GetProcessGuidString() {
  // Initialised once even when several threads call first together; a child forked later inherits
  // the same text.
  static const std::string id = CreateGuidString();
  return id;
}
