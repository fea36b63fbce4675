// Bounded printf-style formatting for the data manager's fixed buffers. A
// text that does not fit (the NUL included), a null buffer, a size of 0 or a
// format the C library refuses gives -1 and an empty buffer; nothing is cut
// silently and the process is never ended.
#ifndef NIMBREL_IDENTITY_FORMATSTRING_H_
#define NIMBREL_IDENTITY_FORMATSTRING_H_

#include <cstdarg>
#include <cstdint>

// The characters written, without the NUL, or -1.
int32_t FormatStringV(char* buffer, uint64_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
int32_t FormatString1024(char (&buffer)[1024], const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif  // NIMBREL_IDENTITY_FORMATSTRING_H_
