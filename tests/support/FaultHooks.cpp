/*
 * Builds hooks that answer a call's name with an error code, or with 0 to let it run, by counting
 * down two numbers that all copies of one hook share.
 */
#include "tests/support/FaultHooks.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace nimbrel::test {

const std::vector<std::string> kRegistryWrites = {"RegSetValueExW", "RegCreateKeyExW", "RegDeleteValueW"};

win::testing::FaultHook FailCalls(uint32_t error, std::vector<std::string> calls, uint32_t count, uint32_t skip) {
  struct Counts {
    std::mutex mutex;
    uint32_t skip;
    uint32_t count;
  };
  // The hook is copied for every call it answers: the counts are shared.
  auto counts = std::make_shared<Counts>();
  counts->skip = skip;
  counts->count = count;
  return [error, calls = std::move(calls), counts](std::string_view call) -> uint32_t {
    if (std::find(calls.begin(), calls.end(), call) == calls.end()) return 0;
    // One lock covers both counters, so threads asking at once each use up one turn: with skip 1
    // and count 2, matching calls get 0, error, error, then 0 from there on.
    std::lock_guard<std::mutex> lock(counts->mutex);
    if (counts->skip > 0) {
      --counts->skip;
      return 0;
    }
    if (counts->count == 0) return 0;
    --counts->count;
    return error;
  };
}

}  // namespace nimbrel::test
