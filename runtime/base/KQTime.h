// KQTime: wall-clock time as signed counts since 1970-01-01 UTC.
#ifndef NIMBREL_RUNTIME_BASE_KQTIME_H_
#define NIMBREL_RUNTIME_BASE_KQTIME_H_

#include <cstdint>

#include "platform/system/system.h"

class KQTime {
 public:
  // Microseconds since 1970 of a FILETIME, its value read as a signed count
  // of 100 ns since 1601 and the division truncated toward zero; -1 for
  // null. Exact over the whole range (no overflow for any value).
  static int64_t fileTimeToMicroseconds(const win::FILETIME* fileTime);
  static int64_t nowMicroseconds();
  // nowMicroseconds() / 1000000, truncated toward zero.
  static int64_t nowSeconds();
};

#endif  // NIMBREL_RUNTIME_BASE_KQTIME_H_
