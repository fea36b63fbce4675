/*
 * Puts the Windows registry calls on top of two hive stores, one for the user and one for the
 * machine. A typical call checks its pointers, has Resolve turn the HKEY into a private copy of
 * hive, row id and rights, asks the fault hook, checks those rights and passes the row work to
 * RegistryHive. Rights are settled once, by GrantAccess when a handle is made; later calls test
 * only the stored mask. The handle table's lock covers lookups and changes of the set of live
 * handles and is not held during hive work.
 */
#include "platform/registry/registry.h"

#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform/registry/RegistryHive.h"
#include "platform/system/FaultHook.h"

// A handle's fields never change after it is made; calls copy them out under
// the handle table's lock, so a handle closed by another thread meanwhile
// cannot be reached through a freed object.
struct win::RegKey_ {
  // Not owned: points to one of the two hives that last as long as the process, so closing a
  // handle leaves it alone.
  win::internal::RegistryHive* hive;
  int64_t id;
  // Specific rights only: GrantAccess has already replaced generic bits and MAXIMUM_ALLOWED and
  // dropped bits outside kAllRights.
  uint32_t access;
};

namespace win {
namespace {

using internal::RegistryHive;
using Path = std::vector<RegistryHive::Name>;

// Constant-initialised, so usable from any static initialiser; recognised by
// address, their fields are never read.
RegKey_ g_current_user{};
RegKey_ g_local_machine{};

// The hives and the handle table live for the whole process, so that exit-time
// destructors of other modules may still close their keys.
RegistryHive& UserHive() {
  static RegistryHive* hive = new RegistryHive(RegistryHive::Kind::kUser);
  return *hive;
}
RegistryHive& MachineHive() {
  static RegistryHive* hive = new RegistryHive(RegistryHive::Kind::kMachine);
  return *hive;
}

// Owns the heap-allocated handles. Being in `live` is what makes an HKEY valid; the two predefined
// keys are never entered and are matched by address before the table is consulted.
struct HandleTable {
  std::mutex mu;
  std::unordered_set<RegKey_*> live;
};
HandleTable& Handles() {
  static HandleTable* table = new HandleTable;
  return *table;
}

// Never destroyed, as the hives: exit-time callers may still ask.
internal::FaultHookSlot<>& Faults() {
  static auto* slot = new internal::FaultHookSlot<>;
  return *slot;
}

constexpr uint32_t kAllRights = KEY_ALL_ACCESS;
// A request with one of these bits needs a writable hive. They are listed singly because KEY_WRITE
// shares READ_CONTROL with KEY_READ on Windows, so testing against it would class plain reads as
// writes.
constexpr uint32_t kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// Predefined keys get full rights without asking whether the hive can be written, so a write
// through them to a read-only hive is left for the hive to refuse. False means a null or unknown
// handle, with `out` untouched.
bool Resolve(HKEY key, RegKey_* out) {
  if (key == HKEY_CURRENT_USER) {
    *out = RegKey_{&UserHive(), RegistryHive::kRootId, kAllRights};
    return true;
  }
  if (key == HKEY_LOCAL_MACHINE) {
    *out = RegKey_{&MachineHive(), RegistryHive::kRootId, kAllRights};
    return true;
  }
  if (key == nullptr) return false;
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> lock(table.mu);
  // Looks the pointer up by value before it is dereferenced, so a handle already closed is
  // rejected without its memory being read.
  if (table.live.count(key) == 0) return false;
  *out = *key;
  return true;
}

// Open and create call this as their last step, so their error returns have no handle to undo. The
// table owns the result until RegCloseKey.
HKEY NewHandle(const RegKey_& fields) {
  RegKey_* key = new RegKey_(fields);
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> lock(table.mu);
  table.live.insert(key);
  return key;
}

// The rights a new handle gets, as Windows maps generic rights; 5 when a
// write right is asked of a hive that cannot be written.
LSTATUS GrantAccess(RegistryHive* hive, uint32_t sam, uint32_t* granted) {
  uint32_t want = sam & kAllRights;
  if (sam & (GENERIC_READ | GENERIC_EXECUTE)) want |= KEY_READ;
  if (sam & GENERIC_WRITE) want |= KEY_WRITE;
  if (sam & GENERIC_ALL) want |= kAllRights;
  const bool maximum = (sam & MAXIMUM_ALLOWED) != 0;
  // Writable() may have to open the store, so it is asked only when the answer matters. On a
  // read-only hive MAXIMUM_ALLOWED alone yields KEY_READ, while MAXIMUM_ALLOWED with KEY_SET_VALUE
  // still fails with 5.
  const bool writable = ((want & kWriteRights) != 0 || maximum) ? hive->Writable() : true;
  if ((want & kWriteRights) != 0 && !writable) return ERROR_ACCESS_DENIED;
  if (maximum) want |= writable ? kAllRights : KEY_READ;
  *granted = want;
  return ERROR_SUCCESS;
}

// Levels split at "\"; one trailing "\" is ignored, an empty level refused.
LSTATUS SplitPath(const char16_t* sub_key, Path* out) {
  out->clear();
  if (sub_key == nullptr) return ERROR_SUCCESS;
  std::u16string_view path(sub_key);
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  if (path.empty()) return ERROR_SUCCESS;
  size_t start = 0;
  while (true) {
    size_t end = path.find(u'\\', start);
    std::u16string_view level = path.substr(start, end == std::u16string_view::npos ? end : end - start);
    if (level.empty()) return ERROR_BAD_PATHNAME;
    out->push_back(RegistryHive::MakeName(level));
    if (end == std::u16string_view::npos) return ERROR_SUCCESS;
    start = end + 1;
  }
}

// `cch` goes in as capacity with the terminator and comes out as length without it. For "Run", a
// capacity of 3 returns 234 and sets 3, leaving the buffer untouched; a capacity of 4 succeeds and
// also sets 3. A caller that retries must therefore add one.
LSTATUS CopyName(const std::u16string& name, char16_t* buffer, uint32_t* cch) {
  if (name.size() + 1 > *cch) {
    *cch = static_cast<uint32_t>(name.size());
    return ERROR_MORE_DATA;
  }
  std::memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
  buffer[name.size()] = u'\0';
  *cch = static_cast<uint32_t>(name.size());
  return ERROR_SUCCESS;
}

}  // namespace

HKEY const HKEY_CURRENT_USER = &g_current_user;
HKEY const HKEY_LOCAL_MACHINE = &g_local_machine;

LSTATUS RegOpenKeyExW(HKEY key, const char16_t* sub_key, uint32_t /*options*/, uint32_t sam_desired,
                      HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  RegKey_ from;
  if (!Resolve(key, &from)) return ERROR_INVALID_HANDLE;
  // Asked after the handle check, so a bad handle is reported even while a fault is set. A nonzero
  // answer becomes the call's result and the hive is not reached.
  if (LSTATUS fault = Faults().Ask("RegOpenKeyExW")) return fault;
  Path path;
  if (LSTATUS rc = SplitPath(sub_key, &path); rc != ERROR_SUCCESS) return rc;
  int64_t id = 0;
  // The key is looked up before rights are granted, so a missing key gives the lookup's error even
  // when write access to a read-only hive was asked for.
  if (LSTATUS rc = from.hive->OpenKey(from.id, path, &id); rc != ERROR_SUCCESS) return rc;
  uint32_t granted = 0;
  if (LSTATUS rc = GrantAccess(from.hive, sam_desired, &granted); rc != ERROR_SUCCESS) return rc;
  *result = NewHandle(RegKey_{from.hive, id, granted});
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyW(HKEY key, const char16_t* sub_key, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  // No new handle is made here: the caller gets its own handle back, so closing the result closes
  // `key` too. RegOpenKeyExW with an empty path makes a separate handle instead.
  if (sub_key == nullptr || *sub_key == u'\0') {
    RegKey_ fields;
    if (!Resolve(key, &fields)) return ERROR_INVALID_HANDLE;
    *result = key;
    return ERROR_SUCCESS;
  }
  // MAXIMUM_ALLOWED lets the open succeed on a hive that cannot be written, with read rights only.
  // The fault hook sees this call under the name RegOpenKeyExW.
  return RegOpenKeyExW(key, sub_key, 0, MAXIMUM_ALLOWED, result);
}

LSTATUS RegCreateKeyExW(HKEY key, const char16_t* sub_key, uint32_t /*reserved*/, char16_t* /*key_class*/,
                        uint32_t /*options*/, uint32_t sam_desired, void* /*security*/, HKEY* result,
                        uint32_t* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  RegKey_ from;
  if (!Resolve(key, &from)) return ERROR_INVALID_HANDLE;
  if (LSTATUS fault = Faults().Ask("RegCreateKeyExW")) return fault;
  Path path;
  if (LSTATUS rc = SplitPath(sub_key, &path); rc != ERROR_SUCCESS) return rc;
  uint32_t granted = 0;
  // Comes before CreateKey, the reverse of the order in RegOpenKeyExW, so a request refused for
  // its rights leaves no newly created key behind.
  if (LSTATUS rc = GrantAccess(from.hive, sam_desired, &granted); rc != ERROR_SUCCESS) return rc;
  int64_t id = 0;
  bool created = false;
  // Permission to create comes from the parent handle, not from `sam_desired`. A parent opened
  // with KEY_READ can still open an existing path here, but gets 5 when a level is missing.
  LSTATUS rc = from.hive->CreateKey(from.id, path, (from.access & KEY_CREATE_SUB_KEY) != 0, &id, &created);
  if (rc != ERROR_SUCCESS) return rc;
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(RegKey_{from.hive, id, granted});
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  HandleTable& table = Handles();
  {
    std::lock_guard<std::mutex> lock(table.mu);
    // Erasing under the lock decides who frees: if two threads close the same handle, one removes
    // it and deletes it, the other gets ERROR_INVALID_HANDLE. Deleting after the lock is released
    // is sound because Resolve copies the fields while holding it and keeps no pointer.
    if (table.live.erase(key) == 0) return ERROR_INVALID_HANDLE;
  }
  delete key;
  return ERROR_SUCCESS;
}

// Only validates the handle, since each write call runs in its own transaction and nothing is
// buffered here.
LSTATUS RegFlushKey(HKEY key) {
  RegKey_ fields;
  return Resolve(key, &fields) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY key, const char16_t* value_name, uint32_t* reserved, uint32_t* type,
                         uint8_t* data, uint32_t* cb_data) {
  // A data buffer needs its size. Both may be null, which lets a caller test for the value or read
  // just its type.
  if (reserved != nullptr || (data != nullptr && cb_data == nullptr)) return ERROR_INVALID_PARAMETER;
  RegKey_ k;
  if (!Resolve(key, &k)) return ERROR_INVALID_HANDLE;
  if (LSTATUS fault = Faults().Ask("RegQueryValueExW")) return fault;
  if ((k.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return k.hive->QueryValue(k.id, RegistryHive::MakeName(value_name), type, data, cb_data);
}

LSTATUS RegSetValueExW(HKEY key, const char16_t* value_name, uint32_t /*reserved*/, uint32_t type,
                       const uint8_t* data, uint32_t cb_data) {
  RegKey_ k;
  if (!Resolve(key, &k)) return ERROR_INVALID_HANDLE;
  if (LSTATUS fault = Faults().Ask("RegSetValueExW")) return fault;
  if ((k.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  // Null data with a zero size is allowed and sets an empty value. Handle and access errors take
  // precedence over this one.
  if (data == nullptr && cb_data != 0) return ERROR_INVALID_PARAMETER;
  return k.hive->SetValue(k.id, RegistryHive::MakeName(value_name), type, data, cb_data);
}

LSTATUS RegDeleteValueW(HKEY key, const char16_t* value_name) {
  RegKey_ k;
  if (!Resolve(key, &k)) return ERROR_INVALID_HANDLE;
  if (LSTATUS fault = Faults().Ask("RegDeleteValueW")) return fault;
  if ((k.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return k.hive->DeleteValue(k.id, RegistryHive::MakeName(value_name));
}

LSTATUS RegDeleteKeyW(HKEY key, const char16_t* sub_key) {
  // Null is refused but an empty string is not: it gives an empty path, which deletes the key
  // behind the handle. The handle's rights are not consulted, as on Windows.
  if (sub_key == nullptr) return ERROR_INVALID_PARAMETER;
  RegKey_ k;
  if (!Resolve(key, &k)) return ERROR_INVALID_HANDLE;
  if (LSTATUS fault = Faults().Ask("RegDeleteKeyW")) return fault;
  Path path;
  if (LSTATUS rc = SplitPath(sub_key, &path); rc != ERROR_SUCCESS) return rc;
  return k.hive->DeleteKey(k.id, path);
}

LSTATUS RegDeleteTreeW(HKEY key, const char16_t* sub_key) {
  RegKey_ k;
  if (!Resolve(key, &k)) return ERROR_INVALID_HANDLE;
  if (LSTATUS fault = Faults().Ask("RegDeleteTreeW")) return fault;
  Path path;
  if (LSTATUS rc = SplitPath(sub_key, &path); rc != ERROR_SUCCESS) return rc;
  constexpr uint32_t kEmptyRights = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | DELETE;
  // An empty path empties the handle's own key, so the handle must carry all three rights; one
  // opened with KEY_READ lacks DELETE and gets 5. With a subkey named, the handle's rights are not
  // tested.
  if (path.empty() && (k.access & kEmptyRights) != kEmptyRights) return ERROR_ACCESS_DENIED;
  return k.hive->DeleteTree(k.id, path);
}

LSTATUS RegEnumKeyExW(HKEY key, uint32_t index, char16_t* name, uint32_t* cch_name, uint32_t* reserved,
                      char16_t* key_class, uint32_t* cch_class, FILETIME* last_write) {
  if (name == nullptr || cch_name == nullptr || reserved != nullptr) return ERROR_INVALID_PARAMETER;
  RegKey_ k;
  if (!Resolve(key, &k)) return ERROR_INVALID_HANDLE;
  if (LSTATUS fault = Faults().Ask("RegEnumKeyExW")) return fault;
  if ((k.access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
  std::u16string found;
  uint64_t written = 0;
  if (LSTATUS rc = k.hive->EnumKey(k.id, index, &found, &written); rc != ERROR_SUCCESS) return rc;
  // A name buffer that is too small ends the call here, before the class and time outputs are
  // written.
  if (LSTATUS rc = CopyName(found, name, cch_name); rc != ERROR_SUCCESS) return rc;
  // Keys have no stored class, so callers get an empty string of length 0; the terminator is
  // written only if the buffer has room for it.
  if (key_class != nullptr && cch_class != nullptr && *cch_class > 0) key_class[0] = u'\0';
  if (cch_class != nullptr) *cch_class = 0;
  if (last_write != nullptr) *last_write = UInt64ToFileTime(written);
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, uint32_t index, char16_t* value_name, uint32_t* cch_value_name,
                      uint32_t* reserved, uint32_t* type, uint8_t* data, uint32_t* cb_data) {
  if (value_name == nullptr || cch_value_name == nullptr || reserved != nullptr ||
      (data != nullptr && cb_data == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  RegKey_ k;
  if (!Resolve(key, &k)) return ERROR_INVALID_HANDLE;
  if (LSTATUS fault = Faults().Ask("RegEnumValueW")) return fault;
  if ((k.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  std::u16string found;
  LSTATUS rc = k.hive->EnumValue(k.id, index, &found, type, data, cb_data);
  // ERROR_MORE_DATA concerns the data buffer only, so the name is still copied and the caller
  // learns both the name and the needed size. A name that does not fit is also reported as 234, by
  // which time `type` and `data` may already be filled.
  if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) return rc;
  if (LSTATUS name_rc = CopyName(found, value_name, cch_value_name); name_rc != ERROR_SUCCESS) return name_rc;
  return rc;
}

namespace testing {

void ResetRegistryForTests() {
  UserHive().Close();
  MachineHive().Close();
  std::unordered_set<RegKey_*> stale;
  {
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.mu);
    // Empties the table in one step under the lock, then frees outside it. Handles a test still
    // holds become invalid, while the predefined keys go on working and reopen their stores at the
    // next use.
    stale.swap(table.live);
  }
  for (RegKey_* key : stale) delete key;
  SetRegistryFaultHook(nullptr);
  SetRegistryBusyTimeoutForTests(0);
}

void SetRegistryBusyTimeoutForTests(uint32_t ms) { RegistryHive::SetBusyTimeout(ms); }

// The hook is shared by the whole process and replaces the previous one; ResetRegistryForTests
// passes null to clear it.
void SetRegistryFaultHook(FaultHook hook) { Faults().Set(std::move(hook)); }

}  // namespace testing

}  // namespace win
