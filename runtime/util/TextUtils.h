// Text helpers shared by the send service, the data manager and the
// synchronizer client. Narrow strings hold UTF-8, wide strings UTF-16.
#ifndef NIMBREL_RUNTIME_UTIL_TEXTUTILS_H_
#define NIMBREL_RUNTIME_UTIL_TEXTUTILS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Whole-string conversions; NULs inside are kept. Unpaired surrogates and
// invalid UTF-8 become U+FFFD. The W/String names are the same conversions.
std::string WideToUtf8(std::u16string_view wide);
std::u16string Utf8ToWide(std::string_view utf8);
std::string WStringToString(std::u16string_view wide);
std::u16string StringToWString(std::string_view utf8);

// Standard Base64 (RFC 4648 alphabet). Decoding takes characters from the
// start up to the first one outside the alphabet ("=" included) and reads
// nothing after it; a final group of n < 4 characters gives n - 1 bytes.
// The result may hold any byte.
std::string Base64Decode(std::string_view text);

// Equal but for the case of A to Z (the only letters KQString::toLower
// folds); every other byte compares as it is.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Holds a C0 control (NUL to 0x1F), DEL or a C1 control (U+0080 to U+009F
// as UTF-8).
bool HasControlCharacter(std::string_view text);

// printf into `buffer` of `size` bytes, NUL included. Returns the characters
// written, or -1 with an empty buffer when the text does not fit or the
// format is refused.
int32_t FormatIntoBuffer(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int32_t FormatIntoBuffer256(char (&buffer)[256], const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif  // NIMBREL_RUNTIME_UTIL_TEXTUTILS_H_
