/*
 * Reads boolean and text preferences and writes text ones under a single key of the current user's
 * registry, opened by the constructor and held until destruction. The constructor also settles
 * whether the process is protected, and from then on that flag sends each operation either to the
 * broker or straight to the registry API. Reads, writes and deletes run under the monitor. When
 * the key is not open or a call fails, reads give the caller's default, writes throw and deletes
 * return false.
 */
#include "identity/RegistryPreferenceStore.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "identity/KQStringForms.h"
#include "platform/loader/loader.h"
#include "platform/shell/shell.h"
#include "runtime/base/KQException.h"
#include "runtime/base/KQMonitorLock.h"

const char RegistryPreferenceStore::kRootPath[] = "Software/Brevant/Brevant Synchronizer/ZD";

const win::CLSID CLSID_RegistryBroker = {0xBD57A9B2, 0x4E7D, 0x4892, {0x91, 0x07, 0x9F, 0x41, 0x06, 0x47, 0x2D, 0xA4}};
const win::IID IID_IRegistryBroker = {0xD3F22039, 0xE3CF, 0x4FC4, {0x9A, 0x30, 0x42, 0x6A, 0x46, 0x05, 0x6B, 0x8C}};

namespace {

constexpr char16_t kBrokerRoot[] = u"HKEY_CURRENT_USER";
// The broker's "not found", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
constexpr win::HRESULT kBrokerNotFound = static_cast<win::HRESULT>(0x80070002);

// -1 leaves the answer to the probe; 0 and 1 force it.
std::atomic<int> g_protectedOverride{-1};

// The cached outcome of the protected-mode query: its result code and answer.
struct ProtectedModeProbe {
  win::HRESULT code = win::E_NOTIMPL;
  bool answer = false;
};

// Asks the browser library of the system folder once per process. Without
// the library or its export (as on this system) the code stays E_NOTIMPL
// and the process counts as not protected.
const ProtectedModeProbe& Probe() {
  static std::once_flag once;
  static ProtectedModeProbe probe;
  std::call_once(once, [] {
    constexpr uint32_t kPathUnits = 260;
    std::u16string folder(kPathUnits, u'\0');
    uint32_t units = win::GetSystemDirectoryW(folder.data(), kPathUnits);
    // When the buffer is too small, GetSystemDirectoryW returns the size it needs with the NUL; on
    // success, the length without it. An answer of 300 thus means growing to 300 units and asking
    // again, where at most 299 is accepted.
    if (units >= kPathUnits) {
      folder.assign(units, u'\0');
      units = win::GetSystemDirectoryW(folder.data(), units);
      if (units >= folder.size()) return;
    }
    if (units == 0) return;
    folder.resize(units);
    const std::u16string path = folder + u"/ieframe.dll";
    const win::HMODULE library = win::LoadLibraryW(path.c_str());
    if (library == nullptr) return;
    using IsProtectedModeProcess = win::HRESULT (*)(bool*);
    const auto query =
        reinterpret_cast<IsProtectedModeProcess>(win::GetProcAddress(library, "IEIsProtectedModeProcess"));
    if (query != nullptr) {
      bool answer = false;
      probe.code = query(&answer);
      probe.answer = answer;
    }
    // The probe holds plain values only, so nothing points into the library once it is freed.
    win::FreeLibrary(library);
  });
  return probe;
}

// One level of a sub-path is a plain name: not empty, not "." or "..".
bool IsPlainLevel(std::u16string_view level) { return !level.empty() && level != u"." && level != u".."; }

// Appends `subPath` to `out` with "\" between levels; false when some level
// is not plain or a NUL is held anywhere.
bool AppendSubPath(const KQString& subPath, std::u16string* out) {
  // "a/b\c" appends "\a\b\c", while "/a", "a//b" and "a/" fail for their empty level. On failure
  // `out` may already hold earlier levels, so the caller must not use it.
  if (KQStringHoldsNul(subPath)) return false;
  const std::u16string wide = KQStringWideUnits(subPath);
  size_t start = 0;
  // The <= lets an empty last level be seen: after the slash of "a/" start is 2, equal to the
  // size, and the level is refused. For "a" start becomes 2 with a size of 1, and the loop ends.
  while (start <= wide.size()) {
    size_t end = wide.find_first_of(u"/\\", start);
    if (end == std::u16string::npos) end = wide.size();
    const std::u16string_view level = std::u16string_view(wide).substr(start, end - start);
    if (!IsPlainLevel(level)) return false;
    out->push_back(u'\\');
    out->append(level);
    start = end + 1;
  }
  return true;
}

// "b" + name or "t" + name, in UTF-16.
std::u16string Prefixed(char16_t prefix, const KQString& name) {
  std::u16string out(1, prefix);
  out.append(KQStringWideUnits(name));
  return out;
}

[[noreturn]] void ThrowSetting(const char* what, const std::u16string& valueName) {
  throw KQException(KQString(what).append(KQString(valueName.c_str(), static_cast<int64_t>(valueName.size()))));
}

// floor(bytes / 2) units, one trailing NUL dropped.
KQString TextOfBytes(const uint8_t* bytes, size_t count) {
  // Five bytes give 2 units, the odd one being ignored; if the second unit is a NUL, 1 is left. A
  // text stored without a NUL is kept whole.
  size_t units = count / 2;
  std::u16string wide(units, u'\0');
  if (units > 0) std::memcpy(wide.data(), bytes, units * 2);
  if (units > 0 && wide[units - 1] == u'\0') --units;
  return KQString(wide.data(), static_cast<int64_t>(units));
}

}  // namespace

bool RegistryPreferenceStore::IsProtectedMode() {
  const int forced = g_protectedOverride.load(std::memory_order_acquire);
  if (forced >= 0) return forced != 0;
  const ProtectedModeProbe& probe = Probe();
  // The answer counts only when the query itself succeeded.
  return probe.code == win::S_OK && probe.answer;
}

// A negative mode gives the decision back to the probe. Stores built earlier keep the mode their
// constructor read.
void RegistryPreferenceStore::OverrideProtectedModeForTests(int mode) {
  g_protectedOverride.store(mode < 0 ? -1 : (mode != 0 ? 1 : 0), std::memory_order_release);
}

RegistryPreferenceStore::RegistryPreferenceStore(const KQString& subPath) {
  // Fixed for the object's life, since an open key must be used and closed by the side that opened
  // it.
  protected_ = IsProtectedMode();
  if (protected_) {
    void* object = nullptr;
    const win::HRESULT hr = win::CoCreateInstance(CLSID_RegistryBroker, nullptr, win::CLSCTX_LOCAL_SERVER,
                                                  IID_IRegistryBroker, &object);
    // Without a broker, broker_ stays null and the store stays closed; there is no fallback to
    // direct access.
    if (win::SUCCEEDED(hr) && object != nullptr) {
      broker_ = static_cast<IRegistryBroker*>(object);
    } else if (object != nullptr) {
      static_cast<IRegistryBroker*>(object)->Release();
    }
  }
  std::u16string path;
  // The root path is ASCII, so widening each char is enough; its slashes become the backslashes
  // that the registry expects between levels.
  for (const char* p = kRootPath; *p != '\0'; ++p) path.push_back(*p == '/' ? u'\\' : static_cast<char16_t>(*p));
  // An empty sub-path opens the root itself. A refused one opens nothing, which leaves open_
  // false.
  if (subPath.length() == 0 || AppendSubPath(subPath, &path)) OpenKey(path);
}

RegistryPreferenceStore::~RegistryPreferenceStore() {
  // The key goes first, because closing it in protected mode still needs the broker.
  CloseKey();
  if (broker_ != nullptr) broker_->Release();
}

// Tries the existing key and creates it if that fails for whatever reason. In protected mode open_
// becomes true only with a broker present, so the other methods use broker_ without a null test
// once they have seen open_.
bool RegistryPreferenceStore::OpenKey(const std::u16string& path) {
  if (protected_) {
    if (broker_ == nullptr) return false;
    uint32_t handle = 0;
    if (broker_->OpenKey(kBrokerRoot, path.c_str(), kKeyAccess, &handle) == win::S_OK ||
        broker_->CreateKey(kBrokerRoot, path.c_str(), kKeyAccess, &handle) == win::S_OK) {
      brokerKey_ = handle;
      open_ = true;
    }
    return open_;
  }
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, path.c_str(), 0, kKeyAccess, &key) == win::ERROR_SUCCESS ||
      win::RegCreateKeyExW(win::HKEY_CURRENT_USER, path.c_str(), 0, nullptr, win::REG_OPTION_NON_VOLATILE,
                           kKeyAccess, nullptr, &key, nullptr) == win::ERROR_SUCCESS) {
    key_ = key;
    open_ = true;
  }
  return open_;
}

void RegistryPreferenceStore::CloseKey() {
  if (!open_) return;
  if (protected_) {
    broker_->CloseKey(brokerKey_);
  } else {
    win::RegCloseKey(key_);
  }
  open_ = false;
  key_ = nullptr;
  brokerKey_ = 0;
}

bool RegistryPreferenceStore::GetBool(const KQString& name, bool defaultValue) {
  KQMonitorLock lock(monitor_);
  if (!open_) return defaultValue;
  const std::u16string valueName = Prefixed(u'b', name);
  if (protected_) {
    uint32_t value = 0;
    if (broker_->GetDWORD(brokerKey_, valueName.c_str(), &value) != win::S_OK) return defaultValue;
    return value != 0;
  }
  uint32_t type = 0;
  // Zero-filled, so bytes that a shorter value leaves unwritten count as 0. A value of more than 4
  // bytes fails the query and gives the default.
  uint8_t data[4] = {};
  uint32_t size = sizeof data;
  if (win::RegQueryValueExW(key_, valueName.c_str(), nullptr, &type, data, &size) != win::ERROR_SUCCESS ||
      type != win::REG_DWORD) {
    return defaultValue;
  }
  // Any nonzero byte means true, so the byte order plays no part.
  return (data[0] | data[1] | data[2] | data[3]) != 0;
}

KQString RegistryPreferenceStore::GetText(const KQString& name, const KQString& defaultValue) {
  KQMonitorLock lock(monitor_);
  if (!open_) return defaultValue;
  const std::u16string valueName = Prefixed(u't', name);
  if (protected_) {
    std::vector<uint8_t> bytes;
    uint32_t count = 0;
    // A count above the vector's size would make TextOfBytes read past its end.
    if (broker_->GetValue(brokerKey_, valueName.c_str(), &bytes, &count) != win::S_OK || bytes.size() < count) {
      return defaultValue;
    }
    return TextOfBytes(bytes.data(), count);
  }
  // With no buffer the call just reports the size in bytes. The type is not asked for, so a value
  // of another type is read as text too.
  uint32_t size = 0;
  if (win::RegQueryValueExW(key_, valueName.c_str(), nullptr, nullptr, nullptr, &size) != win::ERROR_SUCCESS) {
    return defaultValue;
  }
  std::vector<uint8_t> bytes(size);
  // The value may change between the two calls; a read that no longer fits
  // gives the default like any failed read.
  if (win::RegQueryValueExW(key_, valueName.c_str(), nullptr, nullptr, bytes.data(), &size) != win::ERROR_SUCCESS) {
    return defaultValue;
  }
  // Uses the size from the second call, which may be smaller than the vector if the value shrank
  // in between.
  return TextOfBytes(bytes.data(), size);
}

void RegistryPreferenceStore::SetText(const KQString& name, const KQString& value) {
  KQMonitorLock lock(monitor_);
  const std::u16string valueName = Prefixed(u't', name);
  if (!open_) ThrowSetting("error setting key ", valueName);
  std::u16string wide;
  try {
    wide = KQStringWideUnits(value);
  } catch (const std::bad_alloc&) {
    ThrowSetting("out of memory while setting key ", valueName);
  }
  // The limit is 2147483646 units, whose byte count with the NUL, 4294967294, still fits in 32
  // bits. One unit more would wrap to 0.
  if (wide.size() > (UINT32_MAX - 2) / 2) ThrowSetting("error setting key ", valueName);
  // The extra 2 bytes store the NUL that c_str supplies: "on" takes 6 bytes.
  const uint32_t bytes = static_cast<uint32_t>(wide.size() * 2 + 2);
  const auto* data = reinterpret_cast<const uint8_t*>(wide.c_str());
  if (protected_) {
    if (broker_->SetValue(brokerKey_, valueName.c_str(), data, bytes) != win::S_OK) {
      ThrowSetting("error setting key ", valueName);
    }
    return;
  }
  if (win::RegSetValueExW(key_, valueName.c_str(), 0, win::REG_SZ, data, bytes) != win::ERROR_SUCCESS) {
    ThrowSetting("error setting key ", valueName);
  }
}

// Takes the stored name as it is, prefix included. A value that is not there counts as deleted, so
// a second delete also gives true.
bool RegistryPreferenceStore::DeleteValue(const KQString& valueName) {
  KQMonitorLock lock(monitor_);
  if (!open_) return false;
  const std::u16string wide = KQStringWideUnits(valueName);
  if (protected_) {
    const win::HRESULT hr = broker_->DeleteValue(brokerKey_, wide.c_str());
    return hr == win::S_OK || hr == kBrokerNotFound;
  }
  const win::LSTATUS rc = win::RegDeleteValueW(key_, wide.c_str());
  return rc == win::ERROR_SUCCESS || rc == static_cast<win::LSTATUS>(win::ERROR_FILE_NOT_FOUND);
}

bool RegistryPreferenceStore::DeleteText(const KQString& name) {
  // Builds the name that SetText stores under, "user" becoming "tuser"; DeleteValue takes the
  // lock.
  const KQString prefixed = KQString::concat(KQString(u"t"), name);
  return DeleteValue(prefixed);
}
