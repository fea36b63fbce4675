/*
 * Keeps two separate pieces of state: a count and model per thread for initialisation, and a
 * process-wide list of class factories behind one mutex. CoRegisterClassObject stores the
 * reference its QueryInterface call obtained, CoCreateInstance finds a factory in the list and
 * asks it for the object, and CoRevokeClassObject takes the entry out and gives that reference
 * back. Creating an object does not look at the thread's count.
 */
#include "platform/com/com.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace win {

bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_ISequentialStream = {0x0c733a30, 0x2a1c, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
const IID IID_IStream = {0x0000000c, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace {

struct ThreadCom {
  uint32_t count = 0;
  uint32_t model = 0;
};
thread_local ThreadCom t_com;

struct Registration {
  uint32_t cookie;
  CLSID clsid;
  IClassFactory* factory;
};

// Built on first use, like the list below, so a static initialiser in another source file can
// already register a class.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::vector<Registration>& Registrations() {
  static std::vector<Registration> r;
  return r;
}

}  // namespace

HRESULT CoInitializeEx(void* reserved, uint32_t coinit) {
  if (reserved != nullptr) return E_INVALIDARG;
  // Only this one bit decides the model: 0x6 gives 2, the same as 0x2, while 0x4 gives 0.
  const uint32_t model = coinit & COINIT_APARTMENTTHREADED;
  if (t_com.count == 0) {
    t_com.count = 1;
    t_com.model = model;
    return S_OK;
  }
  if (t_com.model != model) return RPC_E_CHANGED_MODE;
  ++t_com.count;
  return S_FALSE;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  // The stored model stays as it is at 0; the next CoInitializeEx overwrites it.
  if (t_com.count > 0) --t_com.count;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t /*clsctx*/, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  ComPtr<IClassFactory> factory;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& regs = Registrations();
    for (auto it = regs.rbegin(); it != regs.rend(); ++it) {
      if (it->clsid == clsid) {
        // Adds a reference while the lock is held, so a revoke on another thread cannot end the
        // factory before CreateInstance below has returned.
        factory.Reset(it->factory);
        break;
      }
    }
  }
  if (!factory) return REGDB_E_CLASSNOTREG;
  // Called without the lock: a factory may create further classes.
  return factory->CreateInstance(outer, iid, object);
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* unknown, uint32_t /*clsctx*/, uint32_t /*flags*/,
                              uint32_t* cookie) {
  if (unknown == nullptr || cookie == nullptr) return E_INVALIDARG;
  void* p = nullptr;
  HRESULT hr = unknown->QueryInterface(IID_IClassFactory, &p);
  if (FAILED(hr) || p == nullptr) return E_NOINTERFACE;
  static uint32_t next_cookie = 0;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  *cookie = ++next_cookie;
  Registrations().push_back({*cookie, clsid, static_cast<IClassFactory*>(p)});
  return S_OK;
}

HRESULT CoRevokeClassObject(uint32_t cookie) {
  IClassFactory* factory = nullptr;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& regs = Registrations();
    for (auto it = regs.begin(); it != regs.end(); ++it) {
      if (it->cookie == cookie) {
        factory = it->factory;
        regs.erase(it);
        break;
      }
    }
  }
  if (factory == nullptr) return E_INVALIDARG;
  // Released outside the lock, because a last Release may run code of the factory that calls back
  // into this registry, and the mutex is not recursive.
  factory->Release();
  return S_OK;
}

namespace testing {
uint32_t CoInitializeCount() { return t_com.count; }
}  // namespace testing

}  // namespace win
