// A broken promise in a fuzz target: says which, on stderr, and aborts, so
// libFuzzer keeps the input.
#ifndef NIMBREL_FUZZ_SUPPORT_CHECK_H_
#define NIMBREL_FUZZ_SUPPORT_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                    \
  do {                                                                                           \
    if (!(condition)) {                                                                          \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);        \
      std::abort();                                                                              \
    }                                                                                            \
  } while (0)

#endif  // NIMBREL_FUZZ_SUPPORT_CHECK_H_
