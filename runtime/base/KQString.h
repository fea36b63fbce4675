// KQString: one text held in one of three forms (ANSI code page, UTF-8 or
// UTF-16), converted in place whenever another form is asked for, so the
// string holds a single form at a time. The ANSI code page is UTF-8 on this
// system; conversions never fail and turn invalid input into U+FFFD.
//
// Reading a form converts the object, so the form accessors and the queries
// that work on one form are const but still modify the string: a KQString
// shared between threads needs the caller's lock for every call, readers
// included.
//
// Failures are thrown as KQException; allocation failures as std::bad_alloc,
// with the string's previous content kept.
#ifndef NIMBREL_RUNTIME_BASE_KQSTRING_H_
#define NIMBREL_RUNTIME_BASE_KQSTRING_H_

#include <cstdarg>
#include <cstdint>
#include <string>

class KQString {
 public:
  // The tag of the live form. None: no text at all.
  enum Encoding : uint32_t { None = 0, Ansi = 1, Utf8 = 2, Utf16 = 3 };

  // "Not found" of find and reverseFind, and "to the end" of substring.
  static constexpr uint64_t npos = UINT64_MAX;

  KQString();
  // Copies `length` bytes (-1: up to the first NUL; a null text gives an
  // empty string). With encoding Ansi or Utf8 that is the tag; otherwise the
  // text is detected: Utf8 when it is valid UTF-8 holding a multi-byte
  // sequence, else Ansi (so pure ASCII is Ansi).
  KQString(const char* text, int64_t length = -1, Encoding encoding = None);
  // Copies `length` units (-1: up to the first NUL). Tag Utf16.
  KQString(const char16_t* text, int64_t length = -1);
  KQString(const KQString& other);
  KQString(KQString&& other) noexcept;  // leaves `other` empty (None)
  KQString& operator=(const KQString& other);  // as assign
  KQString& operator=(KQString&& other) noexcept;
  ~KQString();

  // Copies the other's live form, length and tag; self-assignment does
  // nothing.
  void assign(const KQString& other);
  // Replace the content; a null text leaves the string empty (None).
  // assignNarrow always detects the tag; assignWide tags Utf16.
  void assignNarrow(const char* text, int64_t length = -1);
  void assignWide(const char16_t* text, int64_t length = -1);
  // Frees both buffers; length 0, tag None.
  void clear();

  Encoding encoding() const { return encoding_; }
  // Units of the live form without the NUL: bytes for Ansi and Utf8, 16-bit
  // units for Utf16.
  uint64_t length() const { return encoding_ == Utf16 ? wide_.size() : narrow_.size(); }

  // The text in the asked form, NUL-ended, converting in place when the live
  // form differs. Never null: an empty string gives a static empty text.
  // The pointer is valid until the string is next converted or changed.
  // getUtf8 only re-tags an Ansi text that is already valid UTF-8.
  // A text holding a NUL keeps all its units, but conversions see it only
  // up to that NUL.
  const char* getMultiByte() const;
  const char16_t* getWide() const;
  const char* getUtf8() const;

  // The live buffer (narrow for Ansi and Utf8, wide for Utf16; null for
  // None) and its size in bytes without the NUL.
  const void* rawData() const;
  uint64_t rawByteLength() const;

  // Make room for `units` units, NUL included. A buffer that must grow gets
  // max(units, twice its capacity), so repeated appends stay linear.
  void reserveNarrow(uint64_t bytes);
  void reserveWide(uint64_t units);

  // Appends and returns *this. Same tags join in place; Ansi with Utf8 gives
  // Utf8; if either side is Utf16 the result is Utf16.
  KQString& append(const KQString& other);
  KQString& appendWideChar(char16_t unit);          // result Utf16
  KQString& appendNarrow(const char* text, int64_t length = -1);  // detected tag
  KQString& appendInt64(int64_t value);             // decimal, as narrow text

  // Sign (-1, 0, 1) of a byte-wise comparison of this string from `start`
  // against `other` from its beginning, NULs included, so a proper prefix
  // compares lower; a `count` other than 0 limits the units compared. The
  // other is compared in this string's form (a converted copy; `other` is
  // not changed). Utf16 strings compare in little-endian byte order. Throws
  // "Invalid start position" when start > length; start == length gives -1.
  int16_t compare(const KQString& other, uint64_t start = 0, uint64_t count = 0) const;

  // Byte of the Utf8 form / unit of the Utf16 form, after converting to it.
  // Throws "index out of bounds" when index >= length.
  char charAt(uint64_t index) const;
  char16_t wideCharAt(uint64_t index) const;

  // On the Utf16 form. find: first index >= start holding the unit.
  // reverseFind: last index <= min(start, length - 1). npos when none.
  uint64_t find(char16_t unit, uint64_t start = 0) const;
  uint64_t reverseFind(char16_t unit, uint64_t start = npos) const;
  // On the Utf16 form: every `from` becomes `to`; returns how many.
  int64_t replace(char16_t from, char16_t to);

  // Units [start, start + count) of the live form (byte positions on a
  // narrow form), with this string's tag. count npos, or a range past the
  // end, takes the rest; start past the end or count 0 gives an empty text.
  KQString substring(uint64_t start, uint64_t count = npos) const;
  // A Utf16 copy with A to Z lower-cased (nothing else changes).
  KQString toLower() const;

  // Replaces the content with printf-style formatted text (narrow printf
  // directives: "%d", "%lld", "%s" takes UTF-8 text); the result is Utf16.
  // The buffer starts at `initialUnits` (0: 32) and doubles until the text
  // and its NUL fit. Throws "format failed" when the formatter refuses the
  // format; the old content then stays, as it does on std::bad_alloc.
  // Returns the new length.
  template <typename... Args>
  uint64_t format(const KQString& fmt, Args... args) {
    return formatArgs(fmt, 0, args...);
  }
  uint64_t formatV(const KQString& format, uint64_t initialUnits, va_list args);

  static KQString concat(const KQString& a, const KQString& b);
  static KQString concatChar(const KQString& a, char16_t unit);

 private:
  uint64_t formatArgs(const KQString& format, int unused, ...);

  void convertToWide() const;
  void convertToMultiByte() const;
  void convertToUtf8(bool forceConversion) const;

  // Only one of the two buffers is live (the one matching the tag); the other
  // is kept empty and without storage. Mutable: reading a form converts.
  mutable Encoding encoding_ = None;
  mutable std::string narrow_;
  mutable std::u16string wide_;
};

// A copy of `text` in Utf8 form.
KQString KQMakeUtf8String(const KQString& text);
// A new string tagged Utf8 from `length` bytes (-1: up to the first NUL).
KQString KQMakeUtf8StringFromText(const char* text, int64_t length = -1);

// Scans NUL-ended text for UTF-8 structure. Returns 0 for a null text (the
// outputs untouched), else 1 with `valid` (every lead byte 0xC0..0xFD is
// followed by its continuation bytes; 0x80..0xBF alone, 0xFE and 0xFF are
// invalid) and `hasMultibyte` (some accepted lead byte was seen). Overlong
// forms, surrogates and values past U+10FFFF are not rejected.
int32_t KQScanUtf8(const char* text, uint32_t* valid, uint32_t* hasMultibyte);
int32_t KQIsValidUtf8(const char* text);          // `valid`, 0 for null
int32_t KQIsUtf8WithMultibyte(const char* text);  // `valid` and `hasMultibyte`

// Bounded copy: 0 on success (count 0 copies nothing); 22 for a null
// destination; 22 for a null source and 34 when count > size, both after
// zero-filling the destination's `size` bytes.
int32_t KQSafeMemCopy(void* destination, uint64_t size, const void* source, uint64_t count);

#endif  // NIMBREL_RUNTIME_BASE_KQSTRING_H_
