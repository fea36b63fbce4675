// The registry: two hives of keys holding typed values, kept in SQLite.
// HKEY_CURRENT_USER is $XDG_CONFIG_HOME/brevant/registry.sqlite (WAL, 0600 in
// a 0700 folder); HKEY_LOCAL_MACHINE is $BREVANT_MACHINE_REGISTRY or
// /etc/brevant/registry.sqlite, read-only unless the process can write it.
// Key and value names compare without regard to ASCII case and are stored as
// first written. Key paths are names in the store, never file paths. Every
// call is safe from any thread; every value write is atomic, and other
// processes sharing the store see it at once.
#ifndef NIMBREL_PLATFORM_REGISTRY_REGISTRY_H_
#define NIMBREL_PLATFORM_REGISTRY_REGISTRY_H_

#include <cstdint>
#include <string>

#include "platform/system/system.h"

namespace win {

// LONG results: ERROR_SUCCESS or a Windows error code.
using LSTATUS = int32_t;

struct RegKey_;
using HKEY = RegKey_*;
extern HKEY const HKEY_CURRENT_USER;
extern HKEY const HKEY_LOCAL_MACHINE;

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;

constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
constexpr uint32_t REG_CREATED_NEW_KEY = 1;
constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// Opens an existing key (`sub_key` null or empty: the key itself, as a new
// handle). 2 when it does not exist; 5 when write access is asked of a hive
// the process cannot write.
LSTATUS RegOpenKeyExW(HKEY key, const char16_t* sub_key, uint32_t options, uint32_t sam_desired,
                      HKEY* result);
// Opens or creates the key and every missing level; `disposition` (may be
// null) says which. 5 on a read-only hive.
LSTATUS RegCreateKeyExW(HKEY key, const char16_t* sub_key, uint32_t reserved, char16_t* key_class,
                        uint32_t options, uint32_t sam_desired, void* security, HKEY* result,
                        uint32_t* disposition);
LSTATUS RegCloseKey(HKEY key);

// Reads a value (null or empty name: the default value). With `data` null
// only the type and size are given. When `*cb_data` is too small: 234 and
// the size needed in `*cb_data`. 2 when the value or the key is gone.
LSTATUS RegQueryValueExW(HKEY key, const char16_t* value_name, uint32_t* reserved, uint32_t* type,
                         uint8_t* data, uint32_t* cb_data);
// Stores the bytes as given, whatever the type says (REG_SZ data is the
// caller's UTF-16LE with its NUL). Needs KEY_SET_VALUE.
LSTATUS RegSetValueExW(HKEY key, const char16_t* value_name, uint32_t reserved, uint32_t type,
                       const uint8_t* data, uint32_t cb_data);
LSTATUS RegDeleteValueW(HKEY key, const char16_t* value_name);
// Deletes a key without subkeys (5 when it has some, 2 when missing).
LSTATUS RegDeleteKeyW(HKEY key, const char16_t* sub_key);
// Deletes the key (null: the key's contents) and everything below it.
LSTATUS RegDeleteTreeW(HKEY key, const char16_t* sub_key);

// Enumeration in name order. `*cch_name` is in units, without the NUL, on
// return; 234 when the name does not fit; 259 past the end.
LSTATUS RegEnumKeyExW(HKEY key, uint32_t index, char16_t* name, uint32_t* cch_name,
                      uint32_t* reserved, char16_t* key_class, uint32_t* cch_class, FILETIME* last_write);
LSTATUS RegEnumValueW(HKEY key, uint32_t index, char16_t* value_name, uint32_t* cch_value_name,
                      uint32_t* reserved, uint32_t* type, uint8_t* data, uint32_t* cb_data);

}  // namespace win

#endif  // NIMBREL_PLATFORM_REGISTRY_REGISTRY_H_
