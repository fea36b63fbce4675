/*
 * Converts text between UTF-8 and UTF-16 behind the two Windows conversion calls. Each checks its
 * arguments, settles the source length and converts the whole text into a temporary string. A
 * shared helper then answers a size query, refuses a short buffer or copies the result, so the
 * destination is written only when all of it fits.
 */
#include "platform/system/codepage.h"

#include <cstring>
#include <string>

#include "platform/system/system.h"
#include "platform/text/utf.h"

namespace win {
namespace {

bool KnownCodePage(uint32_t cp) { return cp == CP_ACP || cp == CP_UTF8; }

// The size query is answered before the pointer check, so a null `dst` is fine when `dst_units` is
// 0. Sizes past INT32_MAX are refused first because the result is an int.
template <typename Out>
int Deliver(const Out& converted, typename Out::value_type* dst, int dst_units) {
  if (converted.size() > static_cast<size_t>(INT32_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int needed = static_cast<int>(converted.size());
  if (dst_units == 0) return needed;
  if (dst == nullptr || dst_units < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, converted.data(), converted.size() * sizeof(typename Out::value_type));
  return needed;
}

}  // namespace

int MultiByteToWideChar(uint32_t code_page, uint32_t, const char* src, int src_bytes, char16_t* dst,
                        int dst_units) {
  if (!KnownCodePage(code_page) || src == nullptr || src_bytes == 0 || src_bytes < -1 || dst_units < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the NUL is part of the source: "ab" becomes 3 bytes and needs 3 units. An explicit
  // length adds no NUL.
  size_t n = src_bytes == -1 ? std::strlen(src) + 1 : static_cast<size_t>(src_bytes);
  return Deliver(nimbrel::text::Utf8ToUtf16(std::string_view(src, n)), dst, dst_units);
}

int WideCharToMultiByte(uint32_t code_page, uint32_t, const char16_t* src, int src_units, char* dst,
                        int dst_bytes, const char*, bool* used_default) {
  if (!KnownCodePage(code_page) || src == nullptr || src_units == 0 || src_units < -1 || dst_bytes < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (used_default != nullptr) *used_default = false;
  size_t n = src_units == -1 ? std::char_traits<char16_t>::length(src) + 1 : static_cast<size_t>(src_units);
  return Deliver(nimbrel::text::Utf16ToUtf8(std::u16string_view(src, n)), dst, dst_bytes);
}

}  // namespace win
