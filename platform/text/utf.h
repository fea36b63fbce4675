// UTF-8 / UTF-16 conversion. The ANSI code page is UTF-8 on this system, so
// code pages 0 (CP_ACP) and 65001 (CP_UTF8) convert alike. Conversions never
// fail on bad input: an invalid sequence or unpaired surrogate becomes U+FFFD.
#ifndef NIMBREL_PLATFORM_TEXT_UTF_H_
#define NIMBREL_PLATFORM_TEXT_UTF_H_

#include <cstdint>
#include <string>
#include <string_view>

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

namespace nimbrel::text {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Append forms, for callers that build text in pieces without temporaries.
void AppendUtf8AsUtf16(std::string_view utf8, std::u16string* out);
void AppendUtf16AsUtf8(std::u16string_view utf16, std::string* out);

// Units the conversion would produce, without producing them.
size_t Utf16LengthOfUtf8(std::string_view utf8);
size_t Utf8LengthOfUtf16(std::u16string_view utf16);

}  // namespace nimbrel::text

#endif  // NIMBREL_PLATFORM_TEXT_UTF_H_
