/*
 * Compares text unit by unit after lowering both sides, with one template for bytes and UTF-16;
 * the prefix and suffix tests cut a slice of equal length and reuse it.
 */
#include "platform/text/ascii.h"

namespace nimbrel::text {
namespace {

template <typename Char>
bool Equal(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  return true;
}

}  // namespace

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) { return Equal(a, b); }
bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b) { return Equal(a, b); }

bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && Equal(text.substr(0, prefix.size()), prefix);
}

bool EndsWithIgnoreAsciiCase(std::string_view text, std::string_view suffix) {
  // The size test comes first, or the subtraction would wrap for a longer suffix.
  return text.size() >= suffix.size() && Equal(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace nimbrel::text
