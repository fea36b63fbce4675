/*
 * Both entry points end in one vsnprintf call, whose result decides between a length and an
 * emptied buffer.
 */
#include "identity/FormatString.h"

#include <cstdio>

int32_t FormatStringV(char* buffer, uint64_t size, const char* format, va_list args) {
  if (buffer == nullptr || size == 0) return -1;
  if (format == nullptr || size > static_cast<uint64_t>(INT32_MAX)) {
    buffer[0] = '\0';
    return -1;
  }
  const int written = std::vsnprintf(buffer, static_cast<size_t>(size), format, args);
  // vsnprintf returns the length it wanted, so 1024 for a 1024-byte buffer already means that the
  // NUL did not fit.
  if (written < 0 || static_cast<uint64_t>(written) >= size) {
    buffer[0] = '\0';
    return -1;
  }
  return written;
}

int32_t FormatString1024(char (&buffer)[1024], const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t written = FormatStringV(buffer, sizeof(buffer), format, args);
  va_end(args);
  return written;
}
