// The registry: two hives of keys holding typed values, kept in SQLite.
// HKEY_CURRENT_USER is $XDG_CONFIG_HOME/brevant/registry.sqlite (~/.config
// when the variable is unset; WAL, 0600 in a 0700 folder). HKEY_LOCAL_MACHINE
// is $BREVANT_MACHINE_REGISTRY or /etc/brevant/registry.sqlite, in rollback
// journal mode so that a user who cannot write its folder can still read it.
//
// The machine hive is opened read-only unless the environment holds
// BREVANT_MACHINE_REGISTRY_WRITABLE=1 (set by nimbrel-reg, the demo and the
// tests) and the process can write the store; without it every write to
// HKEY_LOCAL_MACHINE answers 5, also for root. A machine store that does not
// exist reads as an empty hive: "not found" answers, not errors.
//
// Key and value names compare without regard to ASCII case and are stored as
// first written. Key paths are split at "\" only ("/" is an ordinary name
// character, as on Windows) and are rows in the store, never file paths.
// Every call is safe from any thread; every write is one transaction, atomic,
// and other processes sharing the store (5 s busy time-out) see it at once.
//
// A handle stands for the key it was opened on, not for its path: once that
// key is deleted (through any handle or process), calls through the handle
// answer ERROR_KEY_DELETED (1018), as on Windows, even when a key of the same
// path is created again. Closed or unknown handles answer 6.
//
// Access rights of a handle are those asked for (GENERIC_* and
// MAXIMUM_ALLOWED mapped as on Windows; KEY_WOW64_* ignored): reading values
// needs KEY_QUERY_VALUE, enumerating subkeys KEY_ENUMERATE_SUB_KEYS, setting
// and deleting values KEY_SET_VALUE, creating a subkey below the handle
// KEY_CREATE_SUB_KEY; otherwise 5. The two predefined handles have every
// right their hive allows. Failures of the store itself answer
// ERROR_CANTOPEN (1011), ERROR_CANTREAD (1012) or ERROR_CANTWRITE (1013).
#ifndef NIMBREL_PLATFORM_REGISTRY_REGISTRY_H_
#define NIMBREL_PLATFORM_REGISTRY_REGISTRY_H_

#include <cstdint>
#include <string>

#include "platform/system/FaultHook.h"
#include "platform/system/system.h"

namespace win {

// LONG results: ERROR_SUCCESS or a Windows error code.
using LSTATUS = int32_t;

constexpr uint32_t ERROR_BAD_PATHNAME = 161;
constexpr uint32_t ERROR_BADKEY = 1010;
constexpr uint32_t ERROR_CANTOPEN = 1011;
constexpr uint32_t ERROR_CANTREAD = 1012;
constexpr uint32_t ERROR_CANTWRITE = 1013;
constexpr uint32_t ERROR_KEY_DELETED = 1018;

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
constexpr uint32_t KEY_NOTIFY = 0x0010;
constexpr uint32_t KEY_CREATE_LINK = 0x0020;
constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
constexpr uint32_t DELETE = 0x00010000;
constexpr uint32_t READ_CONTROL = 0x00020000;
constexpr uint32_t WRITE_DAC = 0x00040000;
constexpr uint32_t WRITE_OWNER = 0x00080000;
constexpr uint32_t MAXIMUM_ALLOWED = 0x02000000;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
constexpr uint32_t REG_CREATED_NEW_KEY = 1;
constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// Opens an existing key (`sub_key` null or empty: the key itself, as a new
// handle). 2 when it does not exist; 5 when write access is asked of a hive
// the process cannot write; 161 for a path with an empty level (a leading
// or doubled "\"; one trailing "\" is ignored). `options` is ignored.
LSTATUS RegOpenKeyExW(HKEY key, const char16_t* sub_key, uint32_t options, uint32_t sam_desired,
                      HKEY* result);
// The old form: MAXIMUM_ALLOWED access; with `sub_key` null or empty it hands
// back `key` itself, not a new handle, as Windows does.
LSTATUS RegOpenKeyW(HKEY key, const char16_t* sub_key, HKEY* result);
// Opens or creates the key and every missing level in one transaction;
// `disposition` (may be null) says which. An existing key opens as with
// RegOpenKeyExW; creating a level needs a writable hive (else 5) and
// KEY_CREATE_SUB_KEY on `key`. `key_class`, `options` and `security` are
// accepted and ignored (every key is non-volatile).
LSTATUS RegCreateKeyExW(HKEY key, const char16_t* sub_key, uint32_t reserved, char16_t* key_class,
                        uint32_t options, uint32_t sam_desired, void* security, HKEY* result,
                        uint32_t* disposition);
// Closing a predefined handle succeeds and leaves it usable.
LSTATUS RegCloseKey(HKEY key);
// Every write is already durable when it returns; this only checks `key`.
LSTATUS RegFlushKey(HKEY key);

// Reads a value (null or empty name: the default value). With `data` null
// only the type and size are given. When `*cb_data` is too small: 234 with
// the type and the size needed in `*cb_data`, nothing copied. 2 when the
// value is missing; 87 when `data` is given without `cb_data` or `reserved`
// is not null.
LSTATUS RegQueryValueExW(HKEY key, const char16_t* value_name, uint32_t* reserved, uint32_t* type,
                         uint8_t* data, uint32_t* cb_data);
// Stores the bytes as given, whatever the type says (REG_SZ data is the
// caller's UTF-16LE with its NUL), any type number. Replacing a value keeps
// the name as first written. Needs KEY_SET_VALUE; 87 for null data with a
// non-zero size.
LSTATUS RegSetValueExW(HKEY key, const char16_t* value_name, uint32_t reserved, uint32_t type,
                       const uint8_t* data, uint32_t cb_data);
// 2 when the value is missing. Needs KEY_SET_VALUE.
LSTATUS RegDeleteValueW(HKEY key, const char16_t* value_name);
// Deletes a key without subkeys, with its values (5 when it has subkeys or
// is a hive's root, 2 when missing, 87 for a null `sub_key`; empty: the key
// of the handle itself).
LSTATUS RegDeleteKeyW(HKEY key, const char16_t* sub_key);
// Deletes the key and everything below it in one transaction (null or empty
// `sub_key`: only the key's values and subkeys, the key stays; that form
// needs KEY_QUERY_VALUE, KEY_ENUMERATE_SUB_KEYS and DELETE on `key`). 2 when
// the subkey is missing.
LSTATUS RegDeleteTreeW(HKEY key, const char16_t* sub_key);

// Enumeration in name order, ASCII letters compared as upper case (so "_"
// sorts after "Z"), as Windows orders subkeys. `*cch_name` gives the buffer
// size in units with room for the NUL; on return it holds the name's length
// without the NUL. 234 when the name does not fit (then `*cch_name` holds
// the length needed, without the NUL); 259 past the end. `key_class` (when
// given) receives an empty text; `last_write` the key's last change.
LSTATUS RegEnumKeyExW(HKEY key, uint32_t index, char16_t* name, uint32_t* cch_name,
                      uint32_t* reserved, char16_t* key_class, uint32_t* cch_class, FILETIME* last_write);
// As RegEnumKeyExW for the names; type, data and size as RegQueryValueExW
// (234 when either the name or the data does not fit). Needs
// KEY_QUERY_VALUE.
LSTATUS RegEnumValueW(HKEY key, uint32_t index, char16_t* value_name, uint32_t* cch_value_name,
                      uint32_t* reserved, uint32_t* type, uint8_t* data, uint32_t* cb_data);

namespace testing {

// Closes the cached connections of both hives and invalidates every open
// handle but the predefined ones (later use answers 6), so that changed
// XDG_CONFIG_HOME, BREVANT_MACHINE_REGISTRY or
// BREVANT_MACHINE_REGISTRY_WRITABLE take effect at the next call. Also clears
// any fault and busy time-out set below. Call it while no other thread uses the registry.
void ResetRegistryForTests();

// How long a call waits for a lock another connection holds on a store
// before it fails (ERROR_CANTOPEN while the store is being opened,
// ERROR_CANTREAD or ERROR_CANTWRITE after), in place of 5 s; 0 restores
// that. Takes effect at each connection's next call; ResetRegistryForTests
// restores it too.
void SetRegistryBusyTimeoutForTests(uint32_t ms);

// Asked with its name by every call above that reads or writes the store
// (RegOpenKeyExW, RegCreateKeyExW, RegQueryValueExW, RegSetValueExW,
// RegDeleteValueW, RegDeleteKeyW, RegDeleteTreeW, RegEnumKeyExW,
// RegEnumValueW), once its handle is known valid (6 comes first); a failed
// call changes nothing. RegOpenKeyW asks as RegOpenKeyExW. Process-wide.
void SetRegistryFaultHook(FaultHook hook);

}  // namespace testing

}  // namespace win

#endif  // NIMBREL_PLATFORM_REGISTRY_REGISTRY_H_
