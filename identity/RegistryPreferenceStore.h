// RegistryPreferenceStore: typed values of one key below the synchronizer's
// settings root, HKEY_CURRENT_USER "Software\Brevant\Brevant Synchronizer\ZD",
// shared with the synchronizer and the product's other programs. Value names
// carry a type prefix the store adds itself: "b" for a boolean REG_DWORD,
// "t" for a REG_SZ text (UTF-16 with its NUL).
//
// Made on the stack for a short run of calls: the constructor opens (or
// creates) the key, the destructor closes it. In protected mode every call
// goes through the registry broker instead (IRegistryBroker.h).
//
// Reads never fail: a missing key or value, another type or a broker failure
// gives the caller's default. Writes throw KQException. A store object is
// used from one thread; its monitor only serialises its own value calls.
#ifndef NIMBREL_IDENTITY_REGISTRYPREFERENCESTORE_H_
#define NIMBREL_IDENTITY_REGISTRYPREFERENCESTORE_H_

#include <cstdint>
#include <string>

#include "identity/IRegistryBroker.h"
#include "platform/registry/registry.h"
#include "runtime/base/KQMonitor.h"
#include "runtime/base/KQString.h"

class RegistryPreferenceStore {
 public:
  // The store's root, with "/" between levels.
  static const char kRootPath[];
  // Open or create access to every key: DELETE, KEY_ENUMERATE_SUB_KEYS,
  // KEY_SET_VALUE and KEY_QUERY_VALUE.
  static constexpr uint32_t kKeyAccess = 0x1000B;

  // Opens the root, or root + "/" + subPath when subPath is not empty.
  // subPath may hold several levels split by "/" or "\"; it often comes from
  // the registry itself, so one with an empty level, a "." or ".." level or a
  // NUL is refused and the store stays without a key (reads give defaults,
  // writes throw), and a path can never leave the root.
  explicit RegistryPreferenceStore(const KQString& subPath);
  ~RegistryPreferenceStore();
  RegistryPreferenceStore(const RegistryPreferenceStore&) = delete;
  RegistryPreferenceStore& operator=(const RegistryPreferenceStore&) = delete;

  // Whether the constructor got a key.
  bool IsOpen() const { return open_; }

  // "b" + name as REG_DWORD of at most 4 bytes: value != 0. Anything else
  // (missing, another type, more than 4 bytes) gives the default.
  bool GetBool(const KQString& name, bool defaultValue);
  // "t" + name, any type, read as UTF-16: floor(bytes / 2) units with one
  // trailing NUL dropped. Missing or unreadable gives the default.
  KQString GetText(const KQString& name, const KQString& defaultValue);
  // "t" + name as REG_SZ with its NUL. Throws "error setting key " + the
  // prefixed name without a key or when the write fails, and
  // "out of memory while setting key " + name when no buffer can be made.
  void SetText(const KQString& name, const KQString& value);
  // Deletes the value `valueName` as given (never a subkey). True when it is
  // gone, also when there was none; false when it may still be there (no
  // key, or the delete failed).
  bool DeleteValue(const KQString& valueName);
  // DeleteValue of "t" + name.
  bool DeleteText(const KQString& name);

  // Whether the process runs in protected mode: asked once per process of
  // IEIsProtectedModeProcess in the system folder's "ieframe.dll". Without
  // that library, as on this system, the answer is false.
  static bool IsProtectedMode();

  // Tests only: -1 restores the probe's answer; 0 or 1 forces it. Any thread.
  static void OverrideProtectedModeForTests(int mode);

 private:
  bool OpenKey(const std::u16string& path);
  void CloseKey();

  KQMonitor monitor_;
  bool open_ = false;
  win::HKEY key_ = nullptr;         // not in protected mode
  uint32_t brokerKey_ = 0;          // in protected mode
  IRegistryBroker* broker_ = nullptr;  // one reference, or null
  bool protected_ = false;          // the mode this store was opened in
};

#endif  // NIMBREL_IDENTITY_REGISTRYPREFERENCESTORE_H_
