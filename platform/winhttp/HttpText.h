// Small text checks the WinHTTP module shares among its parts. Texts are
// UTF-8 bytes.
#ifndef NIMBREL_PLATFORM_WINHTTP_HTTPTEXT_H_
#define NIMBREL_PLATFORM_WINHTTP_HTTPTEXT_H_

#include <cstdint>
#include <string_view>

namespace nimbrel::platform {

// Holds a byte up to 0x20 (blank or control) or DEL.
bool HasBlankOrControl(std::string_view s);

// Decimal digits only, and no overflow; false otherwise.
bool ParseDecimal(std::string_view s, uint64_t* out);

// Without leading blanks and tabs and without trailing blanks, tabs, CR
// and LF.
std::string_view TrimBlanks(std::string_view s);

}  // namespace nimbrel::platform

#endif  // NIMBREL_PLATFORM_WINHTTP_HTTPTEXT_H_
