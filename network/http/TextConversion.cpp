/*
 * Converts between UTF-8 and UTF-16 through the platform's conversion calls, each in two passes:
 * the first measures the output and the second fills a string of that size.
 */
#include "network/http/TextConversion.h"

#include "platform/system/codepage.h"

namespace nuvra::network {

std::u16string Utf8ToWide(const std::string& text) {
  if (text.empty()) return std::u16string();
  // The length is passed explicitly, so embedded NULs are converted as well and the count includes
  // no terminator.
  int units = win::MultiByteToWideChar(win::CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (units <= 0) return std::u16string();
  std::u16string out(static_cast<size_t>(units), u'\0');
  win::MultiByteToWideChar(win::CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), units);
  return out;
}

std::string WideToUtf8(const std::u16string& text) {
  if (text.empty()) return std::string();
  int bytes = win::WideCharToMultiByte(win::CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string out(static_cast<size_t>(bytes), '\0');
  win::WideCharToMultiByte(win::CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes, nullptr,
                           nullptr);
  return out;
}

}  // namespace nuvra::network
