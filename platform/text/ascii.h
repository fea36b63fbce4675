// ASCII letter case, the only case the platform layer and the library fold:
// names, schemes, header names and extensions compare with A to Z and a to z
// alike and every other byte or unit as it is (so "\xC3\x89" and "\xC3\xA9"
// differ). No locale is consulted.
#ifndef NIMBREL_PLATFORM_TEXT_ASCII_H_
#define NIMBREL_PLATFORM_TEXT_ASCII_H_

#include <string_view>

namespace nimbrel::text {

constexpr char AsciiToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char16_t AsciiToLower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b);
bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix);
bool EndsWithIgnoreAsciiCase(std::string_view text, std::string_view suffix);

}  // namespace nimbrel::text

#endif  // NIMBREL_PLATFORM_TEXT_ASCII_H_
