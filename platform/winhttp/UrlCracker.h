// URL cracking for WinHttpCrackUrl: splits an http or https URL into its
// parts and hands them out by the URL_COMPONENTS rules (see winhttp.h).
#ifndef NIMBREL_PLATFORM_WINHTTP_URLCRACKER_H_
#define NIMBREL_PLATFORM_WINHTTP_URLCRACKER_H_

#include <cstdint>

#include "platform/winhttp/winhttp.h"

namespace win::internal {

// `url` of `length` units (0: NUL-ended), `uc` checked by the caller. 0 with
// the structure filled in, or the error WinHttpCrackUrl fails with; a
// failure leaves the structure as it was, but for the sizes of parts whose
// buffers are too small (ERROR_INSUFFICIENT_BUFFER).
uint32_t CrackUrl(const char16_t* url, uint32_t length, URL_COMPONENTS* uc);

}  // namespace win::internal

#endif  // NIMBREL_PLATFORM_WINHTTP_URLCRACKER_H_
