// Data protection bound to the current user, as DPAPI's user scope, and the
// LocalAlloc memory its results live in.
//
// The user's key is 32 random bytes in $XDG_CONFIG_HOME/brevant/dpapi.key
// (~/.config when the variable is unset or relative), made on first use:
// the file is created exclusively with mode 0600 in a 0700 folder, and
// refused (ERROR_ACCESS_DENIED) when it or its folder belongs to another
// user, the folder is writable by others, the file is readable or writable
// by group or others, it is a symbolic link, or it does not hold exactly 32
// bytes. It is read afresh by every
// call. A protected blob is: version byte 1, a 12-byte random nonce, the
// data sealed with AES-256-GCM, and the 16-byte tag; the version byte and the
// optional entropy are authenticated with it, so another user's key, other
// entropy, or any changed or missing byte makes unprotecting fail.
// Every call is safe from any thread.
#ifndef NIMBREL_PLATFORM_DPAPI_DPAPI_H_
#define NIMBREL_PLATFORM_DPAPI_DPAPI_H_

#include <cstddef>
#include <cstdint>
#include "platform/system/FaultHook.h"
#include "platform/system/system.h"

namespace win {

struct DATA_BLOB {
  uint32_t cbData;
  uint8_t* pbData;
};

// Never shows anything, so accepted and without effect.
constexpr uint32_t CRYPTPROTECT_UI_FORBIDDEN = 0x1;

// Protects `data_in` for the current user. `description` is accepted and not
// kept. `reserved` and `prompt_struct` are ignored; `flags` may hold only
// CRYPTPROTECT_UI_FORBIDDEN (machine scope is not offered), else
// ERROR_INVALID_PARAMETER. On success `data_out->pbData` is new LocalAlloc
// memory the caller frees with LocalFree. False with ERROR_ACCESS_DENIED when
// the key is refused, ERROR_NOT_ENOUGH_MEMORY when memory or the crypto
// library fails, ERROR_INVALID_PARAMETER for null or oversized input.
bool CryptProtectData(const DATA_BLOB* data_in, const char16_t* description, const DATA_BLOB* optional_entropy,
                      void* reserved, void* prompt_struct, uint32_t flags, DATA_BLOB* data_out);

// Opens a blob of CryptProtectData with the same user's key and the same
// entropy (null and empty entropy are the same). A blob that does not open,
// whatever the reason (truncated, unknown version, changed, other key or
// entropy), fails with ERROR_INVALID_DATA; a refused key gives
// ERROR_ACCESS_DENIED. `description`, when not null, receives null: no
// description is kept. The clear data is new LocalAlloc memory; LocalFree
// wipes it.
bool CryptUnprotectData(const DATA_BLOB* data_in, char16_t** description, const DATA_BLOB* optional_entropy,
                        void* reserved, void* prompt_struct, uint32_t flags, DATA_BLOB* data_out);

constexpr uint32_t LMEM_FIXED = 0x0000;
constexpr uint32_t LMEM_ZEROINIT = 0x0040;
constexpr uint32_t LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Fixed memory only (LMEM_MOVEABLE is not offered: ERROR_INVALID_PARAMETER);
// LMEM_ZEROINIT clears it. A size of 0 still gives a unique pointer. Null
// with ERROR_NOT_ENOUGH_MEMORY when none is left.
void* LocalAlloc(uint32_t flags, size_t bytes);
// Frees memory of LocalAlloc, wiping it first since it often holds secrets.
// Returns null on success (also for null). Only LocalAlloc memory may be
// passed; a block whose mark shows otherwise is returned unchanged with
// ERROR_INVALID_HANDLE, as a best-effort guard.
void* LocalFree(void* memory);

namespace testing {
// Asked by CryptProtectData and CryptUnprotectData, with their names, once
// their arguments have passed the checks above and before the key is read.
void SetDpapiFaultHook(FaultHook hook);
}  // namespace testing

}  // namespace win

#endif  // NIMBREL_PLATFORM_DPAPI_DPAPI_H_
