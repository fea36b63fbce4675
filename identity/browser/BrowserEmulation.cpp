/*
 * Turns a four-part version text into an emulation value, decided by the first number.
 */
#include "identity/browser/BrowserEmulation.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// What "%d" reads (blanks, a sign, digits), refusing a value outside int.
bool ReadNumber(const char** p, int* out) {
  char* end = nullptr;
  // strtol leaves errno alone on success, so a stale ERANGE would refuse a good number.
  errno = 0;
  const long v = std::strtol(*p, &end, 10);
  if (end == *p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  *p = end;
  return true;
}

}  // namespace

uint32_t BrowserEmulationValue(const char* version) {
  if (version == nullptr) return 0;
  int numbers[4];
  const char* p = version;
  for (int i = 0; i < 4; ++i) {
    // Text after the fourth number is ignored: "9.0.1.2.3" gives 9999.
    if (i > 0 && *p++ != '.') return 0;
    if (!ReadNumber(&p, &numbers[i])) return 0;
  }
  const int major = numbers[0];
  if (major < 8) return 0;
  if (major == 8) return 8888;
  if (major == 9) return 9999;
  return 10001;
}
