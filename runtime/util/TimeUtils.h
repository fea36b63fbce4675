// Clock readings.
#ifndef NIMBREL_RUNTIME_UTIL_TIMEUTILS_H_
#define NIMBREL_RUNTIME_UTIL_TIMEUTILS_H_

#include <cstdint>

// Seconds since 1970-01-01 UTC, 64-bit (no wrap in 2038).
int64_t GetCurrentTimeSeconds();
// Nanoseconds on a monotonic clock since the first call (which gives 0 or
// close to it).
uint64_t GetElapsedWallTime();

#endif  // NIMBREL_RUNTIME_UTIL_TIMEUTILS_H_
