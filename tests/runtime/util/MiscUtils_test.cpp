#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "runtime/util/ResultCodes.h"
#include "runtime/util/TimeUtils.h"

namespace {

TEST(ResultCodes, HttpStatusToResultCode) {
  struct Case {
    uint32_t http;
    uint32_t result;
  } cases[] = {{200, 0}, {201, 0},  {204, 0},  {202, 7},  {1001, 10}, {1003, 9},
               {1002, 7}, {1004, 7}, {1000, 7}, {404, 7}, {0, 7}};
  for (const auto& c : cases) EXPECT_EQ(HttpStatusToResultCode(c.http), c.result) << c.http;
}

TEST(TimeUtils, Clocks) {
  auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = seconds();
  const int64_t got = GetCurrentTimeSeconds();
  const int64_t after = seconds();
  // The seconds clock may lag the precise one by a tick.
  EXPECT_GE(got, before - 1);
  EXPECT_LE(got, after);

  const uint64_t first = GetElapsedWallTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const uint64_t second = GetElapsedWallTime();
  EXPECT_GE(second - first, 2000000u);
  EXPECT_LT(second - first, 10000000000u);
}

}  // namespace
