// Copies of a KQString's text in one form, read from its live buffer: the
// caller's string is never converted, and no pointer into it is kept.
#ifndef NIMBREL_IDENTITY_KQSTRINGFORMS_H_
#define NIMBREL_IDENTITY_KQSTRINGFORMS_H_

#include <string>

#include "runtime/base/KQString.h"

// Whether the live form holds a NUL unit (conversions would cut it there).
bool KQStringHoldsNul(const KQString& text);
// The ANSI code-page bytes (UTF-8 on this system), as getMultiByte and
// length would give them: an Ansi text whole, a Utf8 one recoded and a Utf16
// one converted, each of those up to its first NUL. Invalid input becomes
// U+FFFD.
std::string KQStringAnsiBytes(const KQString& text);
// The UTF-16 units, as getWide and length would give them: a Utf16 text
// whole, a narrow one converted up to its first NUL.
std::u16string KQStringWideUnits(const KQString& text);

#endif  // NIMBREL_IDENTITY_KQSTRINGFORMS_H_
