// The path and the folder of the program that started the process (not of
// this library).
#ifndef NIMBREL_RUNTIME_BASE_KQMODULEPATH_H_
#define NIMBREL_RUNTIME_BASE_KQMODULEPATH_H_

#include <cstdint>

#include "runtime/base/KQString.h"

// Writes the program's full path, NUL-ended, into `buffer` of `size` units.
// Throws KQException "Invalid Parameters." for a null buffer or a size of
// 0, "GetModuleFileNameW failed with error code: <n>" when the platform
// fails, and "File path too big <cut path>" when the path does not fit (the
// buffer then holds the first size - 1 units, NUL-ended).
void KQGetModuleFileName(char16_t* buffer, uint32_t size);

// The program's folder with a trailing "/" (Utf16), from a buffer of
// PATH_MAX units. An empty string on any failure, which callers must treat
// as "not known" (it is no folder).
KQString KQGetModuleDirectory();

#endif  // NIMBREL_RUNTIME_BASE_KQMODULEPATH_H_
