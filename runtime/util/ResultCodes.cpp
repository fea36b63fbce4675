/*
 * Translates an outcome with a single switch; even a 2xx status such as 202 gives 7 unless it is
 * listed.
 */
#include "runtime/util/ResultCodes.h"

uint32_t HttpStatusToResultCode(uint32_t httpResult) {
  switch (httpResult) {
    case 200:
    case 201:
    case 204:
      return 0;
    case 1001:
      return 10;
    case 1003:
      return 9;
    default:
      return 7;
  }
}
