// Fault hooks for tests, in the one shape every platform module takes.
#ifndef NIMBREL_TESTS_SUPPORT_FAULTHOOKS_H_
#define NIMBREL_TESTS_SUPPORT_FAULTHOOKS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/system/FaultHook.h"

namespace nimbrel::test {

// The registry calls that write a value or make a key.
extern const std::vector<std::string> kRegistryWrites;

// Fails the calls named in `calls` with `error`: the first `skip` of them
// run as usual, the next `count` fail, the rest run again. Other calls are
// never failed. Counted across every thread that asks.
win::testing::FaultHook FailCalls(uint32_t error, std::vector<std::string> calls, uint32_t count = UINT32_MAX,
                                  uint32_t skip = 0);

}  // namespace nimbrel::test

#endif  // NIMBREL_TESTS_SUPPORT_FAULTHOOKS_H_
