// Mapping of an HTTP exchange's outcome to the bridge's SendResult.
#ifndef NIMBREL_RUNTIME_UTIL_RESULTCODES_H_
#define NIMBREL_RUNTIME_UTIL_RESULTCODES_H_

#include <cstdint>

// 200, 201, 204 -> 0 (success); 1001 (cancelled) -> 10; 1003 (connection
// error) -> 9; anything else -> 7 (HTTP failure).
uint32_t HttpStatusToResultCode(uint32_t httpResult);

#endif  // NIMBREL_RUNTIME_UTIL_RESULTCODES_H_
