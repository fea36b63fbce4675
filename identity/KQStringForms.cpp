/*
 * Views a KQString's raw buffer according to its encoding and builds an owned copy in the form
 * asked for. A text already in that form is copied whole, embedded NULs included, while one that
 * needs converting is first cut at its NUL. An unknown encoding gives false or an empty text.
 */
#include "identity/KQStringForms.h"

#include <string_view>

#include "platform/text/utf.h"

namespace {

std::string_view NarrowView(const KQString& text) {
  return std::string_view(static_cast<const char*>(text.rawData()), text.rawByteLength());
}
std::u16string_view WideView(const KQString& text) {
  // The raw length counts bytes, so 6 bytes make 3 units; an odd last byte is left out.
  return std::u16string_view(static_cast<const char16_t*>(text.rawData()), text.rawByteLength() / 2);
}
// A conversion of KQString reads only up to the first NUL; so do these.
template <typename View>
View UpToNul(View v) {
  const size_t nul = v.find(typename View::value_type{0});
  return nul == View::npos ? v : v.substr(0, nul);
}

}  // namespace

bool KQStringHoldsNul(const KQString& text) {
  switch (text.encoding()) {
    case KQString::Ansi:
    case KQString::Utf8:
      return NarrowView(text).find('\0') != std::string_view::npos;
    case KQString::Utf16:
      return WideView(text).find(u'\0') != std::u16string_view::npos;
    default:
      return false;
  }
}

std::string KQStringAnsiBytes(const KQString& text) {
  switch (text.encoding()) {
    case KQString::Ansi:
      return std::string(NarrowView(text));
    case KQString::Utf8:
      // The detour through UTF-16 replaces invalid sequences, which a plain copy would keep.
      return nimbrel::text::Utf16ToUtf8(nimbrel::text::Utf8ToUtf16(UpToNul(NarrowView(text))));
    case KQString::Utf16:
      return nimbrel::text::Utf16ToUtf8(UpToNul(WideView(text)));
    default:
      return std::string();
  }
}

std::u16string KQStringWideUnits(const KQString& text) {
  switch (text.encoding()) {
    case KQString::Ansi:
    case KQString::Utf8:
      return nimbrel::text::Utf8ToUtf16(UpToNul(NarrowView(text)));
    case KQString::Utf16:
      return std::u16string(WideView(text));
    default:
      return std::u16string();
  }
}
