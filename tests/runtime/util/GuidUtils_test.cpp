#include "runtime/util/GuidUtils.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

bool HasUuidShape(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

TEST(GuidUtils, ShapeAndUniquenessAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::mutex mutex;
  std::set<std::string> seen;
  std::set<std::string> processIds;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kEach; ++i) mine.push_back(CreateGuidString());
      const std::string processId = GetProcessGuidString();
      std::lock_guard<std::mutex> lock(mutex);
      seen.insert(mine.begin(), mine.end());
      processIds.insert(processId);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& id : seen) ASSERT_TRUE(HasUuidShape(id)) << id;
  ASSERT_EQ(processIds.size(), 1u);
  EXPECT_TRUE(HasUuidShape(*processIds.begin()));
  EXPECT_EQ(GetProcessGuidString(), *processIds.begin());
  EXPECT_EQ(seen.count(*processIds.begin()), 0u);
}

}  // namespace
