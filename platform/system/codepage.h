// The code-page conversions of Windows. The ANSI code page is UTF-8 on this
// system, so code pages 0 (CP_ACP) and 65001 (CP_UTF8) convert alike; both
// go through platform/text and never fail on bad input (U+FFFD).
#ifndef NIMBREL_PLATFORM_SYSTEM_CODEPAGE_H_
#define NIMBREL_PLATFORM_SYSTEM_CODEPAGE_H_

#include <cstdint>

namespace win {

constexpr uint32_t CP_ACP = 0;
constexpr uint32_t CP_UTF8 = 65001;

// As on Windows: a source length of -1 means NUL-ended, the NUL converted and
// counted; a destination size of 0 asks for the size needed. Returns the units
// written (or needed); 0 with ERROR_INSUFFICIENT_BUFFER when the destination
// is too small, 0 with ERROR_INVALID_PARAMETER for an unknown code page or a
// null source. `flags`, `default_char` and `used_default` are accepted and
// ignored (no best-fit mapping exists between two Unicode forms).
int MultiByteToWideChar(uint32_t code_page, uint32_t flags, const char* src, int src_bytes,
                        char16_t* dst, int dst_units);
int WideCharToMultiByte(uint32_t code_page, uint32_t flags, const char16_t* src, int src_units,
                        char* dst, int dst_bytes, const char* default_char, bool* used_default);

}  // namespace win

#endif  // NIMBREL_PLATFORM_SYSTEM_CODEPAGE_H_
