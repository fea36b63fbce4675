/*
 * Holds one text in a narrow or a wide buffer, with encoding_ naming the live one. Getters,
 * searches and mixed appends first bring the string to the form they need through the convertTo
 * functions. These build the new text aside, swap it in and change the tag last, so a failed
 * allocation keeps the old content. Functions that take another string convert a copy or a
 * temporary, so the argument keeps its form. The UTF-8 scanner near the end picks the tag of
 * narrow text and tells whether a re-tag is enough.
 */
#include "runtime/base/KQString.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "platform/text/utf.h"
#include "runtime/base/KQException.h"

namespace {

using nimbrel::text::AppendUtf16AsUtf8;
using nimbrel::text::AppendUtf8AsUtf16;

// Conversions read a text only up to its first NUL.
std::string_view UpToNul(const std::string& s) { return std::string_view(s.c_str()); }
std::u16string_view UpToNul(const std::u16string& s) { return std::u16string_view(s.c_str()); }

// Through UTF-16 and back: what a code-page round trip does to narrow text
// (invalid sequences become U+FFFD).
std::string Recode(std::string_view narrow) {
  std::string out;
  AppendUtf16AsUtf8(nimbrel::text::Utf8ToUtf16(narrow), &out);
  return out;
}

// Grows `s` to hold `units` units plus its NUL: max(needed, 2 x capacity),
// so that appends one at a time stay amortised linear.
template <typename S>
void Grow(S& s, uint64_t units) {
  if (units <= s.capacity()) return;
  if (units > s.max_size()) throw std::bad_alloc();
  // Comparing with half of max_size keeps the doubling from overflowing. At capacity 40, a need of
  // 41 reserves 80 and a need of 100 reserves 100.
  const uint64_t doubled = s.capacity() > s.max_size() / 2 ? s.max_size() : 2 * s.capacity();
  s.reserve(std::max(units, doubled));
}

// Any negative length means NUL-ended text. Other lengths are taken as given, so that many bytes
// must be readable, and NULs among them are copied.
size_t LengthOf(const char* text, int64_t length) {
  return length < 0 ? std::strlen(text) : static_cast<size_t>(length);
}
size_t LengthOf(const char16_t* text, int64_t length) {
  return length < 0 ? std::char_traits<char16_t>::length(text) : static_cast<size_t>(length);
}

}  // namespace

KQString::KQString() = default;

KQString::KQString(const char* text, int64_t length, Encoding encoding) {
  if (text == nullptr) return;
  narrow_.assign(text, LengthOf(text, length));
  // An explicit tag is taken without checking the bytes. Detection reads up to the first NUL: the
  // bytes C3 A9 give Utf8, while plain abc and a lone E9 both give Ansi.
  if (encoding == Ansi || encoding == Utf8) {
    encoding_ = encoding;
  } else {
    encoding_ = KQIsUtf8WithMultibyte(narrow_.c_str()) ? Utf8 : Ansi;
  }
}

KQString::KQString(const char16_t* text, int64_t length) {
  if (text == nullptr) return;
  wide_.assign(text, LengthOf(text, length));
  encoding_ = Utf16;
}

KQString::KQString(const KQString& other) { assign(other); }

KQString::KQString(KQString&& other) noexcept
    : encoding_(other.encoding_), narrow_(std::move(other.narrow_)), wide_(std::move(other.wide_)) {
  // A moved-from std::string may still hold text, so other is explicitly returned to the None
  // state.
  other.clear();
}

KQString& KQString::operator=(const KQString& other) {
  assign(other);
  return *this;
}

KQString& KQString::operator=(KQString&& other) noexcept {
  if (this != &other) {
    // Swapping allocates nothing; this string's old content ends up in other and is freed by the
    // clear below.
    narrow_.swap(other.narrow_);
    wide_.swap(other.wide_);
    encoding_ = other.encoding_;
    other.clear();
  }
  return *this;
}

KQString::~KQString() = default;

void KQString::assign(const KQString& other) {
  if (this == &other) return;
  // Copy first, so that a failed allocation leaves this string as it was.
  switch (other.encoding_) {
    case Ansi:
    case Utf8: {
      std::string copy(other.narrow_);
      clear();
      narrow_.swap(copy);
      break;
    }
    case Utf16: {
      std::u16string copy(other.wide_);
      clear();
      wide_.swap(copy);
      break;
    }
    default:
      clear();
      return;
  }
  encoding_ = other.encoding_;
}

// The temporary is complete before the move, so text may point into this string's own buffer.
void KQString::assignNarrow(const char* text, int64_t length) { *this = KQString(text, length); }

void KQString::assignWide(const char16_t* text, int64_t length) { *this = KQString(text, length); }

// Swapping with temporaries gives up the storage, which std::string::clear usually keeps.
void KQString::clear() {
  std::string().swap(narrow_);
  std::u16string().swap(wide_);
  encoding_ = None;
}

void KQString::convertToWide() const {
  // A None string stays None, and getWide then returns the empty wide_ buffer. Both narrow tags
  // are read as UTF-8.
  if (encoding_ != Ansi && encoding_ != Utf8) return;
  std::u16string converted;
  AppendUtf8AsUtf16(UpToNul(narrow_), &converted);
  wide_.swap(converted);
  std::string().swap(narrow_);
  encoding_ = Utf16;
}

void KQString::convertToMultiByte() const {
  if (encoding_ == Utf8) {
    // Utf8 text makes the round trip too, so malformed sequences become U+FFFD. Text already
    // tagged Ansi is left as it is, malformed or not.
    std::string converted = Recode(UpToNul(narrow_));
    narrow_.swap(converted);
  } else if (encoding_ == Utf16) {
    std::string converted;
    AppendUtf16AsUtf8(UpToNul(wide_), &converted);
    narrow_.swap(converted);
    std::u16string().swap(wide_);
  } else {
    return;
  }
  encoding_ = Ansi;
}

void KQString::convertToUtf8(bool forceConversion) const {
  if (encoding_ == Ansi) {
    // Valid Ansi text is only re-tagged, which keeps what follows an embedded NUL. The forced
    // form, used by compare, makes the round trip and cuts the text there.
    if (forceConversion || !KQIsValidUtf8(narrow_.c_str())) {
      std::string converted = Recode(UpToNul(narrow_));
      narrow_.swap(converted);
    }
  } else if (encoding_ == Utf16) {
    std::string converted;
    AppendUtf16AsUtf8(UpToNul(wide_), &converted);
    narrow_.swap(converted);
    std::u16string().swap(wide_);
  } else {
    return;
  }
  encoding_ = Utf8;
}

const char* KQString::getMultiByte() const {
  convertToMultiByte();
  return narrow_.c_str();  // the empty narrow buffer of a None string is ""
}

const char16_t* KQString::getWide() const {
  convertToWide();
  return wide_.c_str();
}

const char* KQString::getUtf8() const {
  convertToUtf8(false);
  return narrow_.c_str();
}

const void* KQString::rawData() const {
  switch (encoding_) {
    case Ansi:
    case Utf8:
      return narrow_.data();
    case Utf16:
      return wide_.data();
    default:
      return nullptr;
  }
}

uint64_t KQString::rawByteLength() const {
  switch (encoding_) {
    case Ansi:
    case Utf8:
      return narrow_.size();
    case Utf16:
      return 2 * wide_.size();
    default:
      return 0;
  }
}

void KQString::reserveNarrow(uint64_t bytes) {
  // The argument counts the NUL and Grow does not, hence the minus one; 0 is skipped because it
  // would wrap.
  if (bytes > 0) Grow(narrow_, bytes - 1);
}

void KQString::reserveWide(uint64_t units) {
  if (units > 0) Grow(wide_, units - 1);
}

KQString& KQString::append(const KQString& other) {
  // An empty other leaves this string's tag alone. An empty string takes over other's text and
  // tag, even if it was itself tagged Utf16.
  if (other.length() == 0) return *this;
  if (length() == 0) {
    assign(other);
    return *this;
  }
  if (this == &other) {
    // The copy has the same tag and is not empty, so the second call ends in the same-tag branch
    // with two separate objects.
    const KQString copy(other);
    return append(copy);
  }
  if (encoding_ == other.encoding_) {
    if (encoding_ == Utf16) {
      Grow(wide_, wide_.size() + other.wide_.size());
      wide_.append(other.wide_);
    } else {
      Grow(narrow_, narrow_.size() + other.narrow_.size());
      narrow_.append(other.narrow_);
    }
    return *this;
  }
  if (encoding_ != Utf16 && other.encoding_ != Utf16) {
    // Ansi with Utf8: both sides by the getUtf8 rule, without touching other.
    convertToUtf8(false);
    if (other.encoding_ == Utf8 || KQIsValidUtf8(other.narrow_.c_str())) {
      Grow(narrow_, narrow_.size() + other.narrow_.size());
      narrow_.append(other.narrow_);
    } else {
      const std::string recoded = Recode(UpToNul(other.narrow_));
      Grow(narrow_, narrow_.size() + recoded.size());
      narrow_.append(recoded);
    }
    return *this;
  }
  // At least one side is Utf16 here. If this string was narrow, widening cuts it at its first NUL.
  convertToWide();
  if (other.encoding_ == Utf16) {
    Grow(wide_, wide_.size() + other.wide_.size());
    wide_.append(other.wide_);
  } else {
    const std::string_view narrow = UpToNul(other.narrow_);
    std::u16string converted;
    AppendUtf8AsUtf16(narrow, &converted);
    Grow(wide_, wide_.size() + converted.size());
    wide_.append(converted);
  }
  return *this;
}

KQString& KQString::appendWideChar(char16_t unit) {
  convertToWide();
  Grow(wide_, wide_.size() + 1);
  wide_.push_back(unit);
  // convertToWide leaves a None string untagged, so the tag has to be set here.
  encoding_ = Utf16;
  return *this;
}

KQString& KQString::appendNarrow(const char* text, int64_t length) { return append(KQString(text, length)); }

KQString& KQString::appendInt64(int64_t value) {
  // Digits come lowest first and are written backwards from the end: -45 stores 5, then 4, then
  // the sign. INT64_MIN needs 20 characters, so 24 are enough.
  char digits[24];
  char* end = digits + sizeof(digits);
  char* p = end;
  // The magnitude in unsigned arithmetic, so INT64_MIN has one too.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // The body runs before the test so that 0 still yields one digit.
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  return appendNarrow(p, end - p);
}

int16_t KQString::compare(const KQString& other, uint64_t start, uint64_t count) const {
  const uint64_t len = length();
  const uint64_t otherLen = other.length();
  // Emptiness is settled before start is checked, so an empty string never throws for a start past
  // its end.
  if (len == 0 && otherLen == 0) return 0;
  if (len == 0) return -1;
  if (otherLen == 0) return 1;
  if (start > len) throw KQException("Invalid start position");
  if (start == len) return -1;
  if (encoding_ != other.encoding_) {
    // The copy gets this string's tag, so the recursive call goes no deeper. This string is not
    // converted, so start keeps its meaning.
    KQString copy(other);
    switch (encoding_) {
      case Ansi:
        copy.convertToMultiByte();
        break;
      case Utf8:
        copy.convertToUtf8(true);
        break;
      case Utf16:
        copy.convertToWide();
        break;
      default:
        throw KQException("Unsupported encoding");
    }
    return compare(copy, start, count);
  }
  // Counting the NUL orders prefixes: abc against ab compares min(4, 3) = 3 units, and c against
  // the NUL gives 1. With count 2 only ab is compared, giving 0. The limits also keep both reads
  // within their terminators.
  uint64_t n = len - start + 1;  // the rest and its NUL
  if (count != 0) n = std::min(count, n);
  n = std::min(n, otherLen + 1);
  int r;
  if (encoding_ == Utf16) {
    // Bytes are compared, not units: in little-endian order U+0100 (00 01) sorts below the letter
    // a (61 00).
    r = std::memcmp(wide_.c_str() + start, other.wide_.c_str(), 2 * n);
  } else {
    r = std::memcmp(narrow_.c_str() + start, other.narrow_.c_str(), n);
  }
  return static_cast<int16_t>((r > 0) - (r < 0));
}

char KQString::charAt(uint64_t index) const {
  convertToUtf8(false);
  // The index is checked after the conversion, against the byte count: a Utf16 string holding only
  // U+00E9 has length 1, yet index 1 is valid here and gives the byte A9.
  if (index >= narrow_.size()) throw KQException("index out of bounds");
  return narrow_[index];
}

char16_t KQString::wideCharAt(uint64_t index) const {
  convertToWide();
  if (index >= wide_.size()) throw KQException("index out of bounds");
  return wide_[index];
}

uint64_t KQString::find(char16_t unit, uint64_t start) const {
  convertToWide();
  if (start >= wide_.size()) return npos;
  const size_t i = wide_.find(unit, start);
  // Where size_t is narrower than 64 bits the two npos values differ, so the result is mapped.
  return i == std::u16string::npos ? npos : i;
}

uint64_t KQString::reverseFind(char16_t unit, uint64_t start) const {
  convertToWide();
  // On an empty string size() - 1 below would wrap. Otherwise the default start, npos, is clamped
  // to the last index.
  if (wide_.empty()) return npos;
  const size_t i = wide_.rfind(unit, std::min<uint64_t>(start, wide_.size() - 1));
  return i == std::u16string::npos ? npos : i;
}

int64_t KQString::replace(char16_t from, char16_t to) {
  // The string stays in Utf16 form even when nothing matches.
  convertToWide();
  int64_t replaced = 0;
  for (char16_t& u : wide_) {
    if (u == from) {
      u = to;
      ++replaced;
    }
  }
  return replaced;
}

KQString KQString::substring(uint64_t start, uint64_t count) const {
  KQString result;
  // Set before the early return, so an empty result still carries this string's tag.
  result.encoding_ = encoding_;
  const uint64_t len = length();
  if (encoding_ == None || start > len || count == 0) return result;
  // Comparing with len - start avoids the sum start + count, which would overflow for npos: hello
  // from 1 takes min(npos, 4) = 4 units, ello.
  const uint64_t n = std::min(count, len - start);
  if (encoding_ == Utf16) {
    result.wide_.assign(wide_, start, n);
  } else {
    result.narrow_.assign(narrow_, start, n);
  }
  return result;
}

KQString KQString::toLower() const {
  KQString result(*this);
  // An empty text is returned as copied, with its tag unchanged.
  if (result.length() == 0) return result;
  result.convertToWide();
  // The process keeps the default locale, where only A to Z have a lower
  // case.
  for (char16_t& u : result.wide_) {
    if (u >= u'A' && u <= u'Z') u = static_cast<char16_t>(u - u'A' + u'a');
  }
  return result;
}

// va_start must not be given a reference parameter such as fmt, so the extra int serves as the
// last named one.
uint64_t KQString::formatArgs(const KQString& fmt, int unused, ...) {
  va_list args;
  va_start(args, unused);
  uint64_t result;
  try {
    result = formatV(fmt, 0, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return result;
}

uint64_t KQString::formatV(const KQString& fmt, uint64_t initialUnits, va_list args) {
  // The format's UTF-8 form, without converting the caller's string.
  std::string scratch;
  const char* format;
  if (fmt.encoding_ == Utf8 || (fmt.encoding_ == Ansi && KQIsValidUtf8(fmt.narrow_.c_str()))) {
    format = fmt.narrow_.c_str();
  } else if (fmt.encoding_ == Ansi) {
    scratch = Recode(UpToNul(fmt.narrow_));
    format = scratch.c_str();
  } else {
    // A None format comes here too and yields an empty format.
    AppendUtf16AsUtf8(UpToNul(fmt.wide_), &scratch);
    format = scratch.c_str();
  }

  // Formatted into a temporary and swapped in at the end, so a failure keeps
  // the old content. The formatter names the size it needs, so the doubling
  // is computed rather than tried, and a refused format stops at once.
  uint64_t size = initialUnits != 0 ? initialUnits : 32;
  std::string text(size, '\0');
  for (;;) {
    va_list copy;
    // vsnprintf uses up the list it is given, so each attempt needs a fresh copy.
    va_copy(copy, args);
    const int written = std::vsnprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    if (written < 0) throw KQException("format failed");
    // The result excludes the NUL, so it must be strictly below size. For 100 characters the first
    // try at 32 fails, size grows to 64 and then 128, and the second try fits.
    if (static_cast<uint64_t>(written) < size) {
      text.resize(static_cast<size_t>(written));
      break;
    }
    while (size <= static_cast<uint64_t>(written)) {
      if (size > text.max_size() / 2) throw std::bad_alloc();
      size *= 2;
    }
    text.assign(size, '\0');
  }
  std::u16string wide;
  wide.reserve(size - 1);  // UTF-16 never needs more units than UTF-8 bytes
  AppendUtf8AsUtf16(text, &wide);
  // The old content is untouched up to here, so fmt and "%s" arguments may refer to this same
  // string.
  wide_.swap(wide);
  std::string().swap(narrow_);
  encoding_ = Utf16;
  return wide_.size();
}

KQString KQString::concat(const KQString& a, const KQString& b) {
  KQString result(a);
  result.append(b);
  return result;
}

KQString KQString::concatChar(const KQString& a, char16_t unit) {
  KQString result(a);
  result.appendWideChar(unit);
  return result;
}

KQString KQMakeUtf8String(const KQString& text) {
  KQString result(text);
  // Called only for its effect of converting the copy in place; the returned pointer is not
  // needed.
  result.getUtf8();
  return result;
}

KQString KQMakeUtf8StringFromText(const char* text, int64_t length) {
  // The bytes are tagged without being checked; a null text still gives None.
  return KQString(text, length, KQString::Utf8);
}

int32_t KQScanUtf8(const char* text, uint32_t* valid, uint32_t* hasMultibyte) {
  if (text == nullptr) return 0;
  uint32_t isValid = 1;
  uint32_t multibyte = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0 && isValid) {
    const unsigned char lead = *p++;
    if (lead < 0x80) continue;
    if (lead < 0xC0 || lead >= 0xFE) {
      isValid = 0;
      break;
    }
    // Set before the continuation bytes are checked, so a truncated sequence reports multibyte
    // with valid 0. This is why KQIsUtf8WithMultibyte tests both.
    multibyte = 1;
    // Leading one bits minus one: 0xC0 -> 1 ... 0xFC -> 5.
    int continuation = 1;
    // For E2 (1110 0010) bit 0x20 is set and 0x10 is not, so two continuation bytes follow. Leads
    // from 0xFE up were refused above, so the loop stops by bit 0x02.
    for (unsigned char bit = 0x20; (lead & bit) != 0; bit >>= 1) ++continuation;
    for (int k = 0; k < continuation; ++k, ++p) {
      if ((*p & 0xC0) != 0x80) {  // a NUL fails here too
        isValid = 0;
        break;
      }
    }
  }
  if (valid != nullptr) *valid = isValid;
  if (hasMultibyte != nullptr) *hasMultibyte = multibyte;
  return 1;
}

int32_t KQIsValidUtf8(const char* text) {
  uint32_t valid = 0, multibyte = 0;
  if (KQScanUtf8(text, &valid, &multibyte) == 0) return 0;
  return static_cast<int32_t>(valid);
}

int32_t KQIsUtf8WithMultibyte(const char* text) {
  uint32_t valid = 0, multibyte = 0;
  if (KQScanUtf8(text, &valid, &multibyte) == 0) return 0;
  return valid && multibyte ? 1 : 0;
}

int32_t KQSafeMemCopy(void* destination, uint64_t size, const void* source, uint64_t count) {
  // Tested first, so count 0 succeeds even with null pointers and leaves the destination
  // untouched.
  if (count == 0) return 0;
  if (destination == nullptr) return 22;
  if (source == nullptr || count > size) {
    // All size bytes are cleared, so size must be the destination's true extent even when the copy
    // is refused.
    std::memset(destination, 0, size);
    return source == nullptr ? 22 : 34;
  }
  // memmove allows the two ranges to overlap.
  std::memmove(destination, source, count);
  return 0;
}
