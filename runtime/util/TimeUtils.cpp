/*
 * Reads the system clock for dates and the steady clock for durations.
 */
#include "runtime/util/TimeUtils.h"

#include <chrono>
#include <ctime>

int64_t GetCurrentTimeSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

uint64_t GetElapsedWallTime() {
  using Clock = std::chrono::steady_clock;
  // Set by the first caller, before the second reading below, so the difference is not negative.
  static const Clock::time_point start = Clock::now();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}
