// UTF-8 / UTF-16 conversion, the bottom of the platform layer: it includes
// no other module (the code-page calls built on it are in platform/system).
// Conversions never fail on bad input: an invalid sequence or unpaired
// surrogate becomes U+FFFD.
#ifndef NIMBREL_PLATFORM_TEXT_UTF_H_
#define NIMBREL_PLATFORM_TEXT_UTF_H_

#include <cstddef>
#include <string>
#include <string_view>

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
