// The few COM pieces the library uses: HRESULTs, interface ids, IUnknown and
// ISequentialStream as abstract classes of our own, a small owning pointer,
// per-thread initialisation counting and class creation. No apartments, no
// marshalling, no registry of classes: CoCreateInstance only finds classes
// that the process registered itself with CoRegisterClassObject.
#ifndef NIMBREL_PLATFORM_COM_COM_H_
#define NIMBREL_PLATFORM_COM_COM_H_

#include <cstdint>
#include <utility>

namespace win {

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
bool operator==(const GUID& a, const GUID& b);
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

extern const IID IID_IUnknown;
extern const IID IID_ISequentialStream;
extern const IID IID_IStream;
extern const IID IID_IClassFactory;

class IUnknown {
 public:
  // S_OK with an added reference in *object, or E_NOINTERFACE with *object
  // null; E_INVALIDARG (E_POINTER on some classes) for a null `object`.
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  // Atomic; each returns the new count. Release deletes the object at 0.
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;  // objects die through Release, never delete
};

class ISequentialStream : public IUnknown {
 public:
  // Up to `wanted` bytes into `buffer`; the count in *read when it is given.
  // S_OK: bytes were delivered. S_FALSE: fewer than asked, usually none,
  // the end. E_ABORT: the operation was cancelled. E_FAIL: the source
  // failed; the bytes it reported are not to be trusted as a full answer.
  virtual HRESULT Read(void* buffer, uint32_t wanted, uint32_t* read) = 0;
  // Takes `bytes` bytes; the count taken in *written when it is given. The
  // same results as Read; E_FAIL when the bytes could not be stored.
  virtual HRESULT Write(const void* buffer, uint32_t bytes, uint32_t* written) = 0;

 protected:
  ~ISequentialStream() = default;
};

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// Owns one reference. Attach takes over a reference (a new object's first
// one); Reset and assignment from a raw pointer add one.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~ComPtr() { Release(); }
  ComPtr& operator=(const ComPtr& o) {
    Reset(o.p_);
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      Release();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  void Reset(T* p = nullptr) {
    if (p) p->AddRef();
    Release();
    p_ = p;
  }
  void Attach(T* p) {
    Release();
    p_ = p;
  }
  T* Detach() { return std::exchange(p_, nullptr); }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  void Release() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* p_ = nullptr;
};

constexpr uint32_t COINIT_MULTITHREADED = 0x0;
constexpr uint32_t COINIT_APARTMENTTHREADED = 0x2;

// Counts per thread. The first call on a thread answers S_OK and fixes the
// thread's model; further calls with the same model answer S_FALSE and
// count; a call asking the other model answers RPC_E_CHANGED_MODE and does
// not count. `reserved` must be null (E_INVALIDARG otherwise).
HRESULT CoInitializeEx(void* reserved, uint32_t coinit);
// CoInitializeEx(reserved, COINIT_APARTMENTTHREADED).
HRESULT CoInitialize(void* reserved);
// Undoes one counted CoInitializeEx; the model is forgotten at 0. Extra
// calls do nothing.
void CoUninitialize();

constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr uint32_t CLSCTX_LOCAL_SERVER = 0x4;
constexpr uint32_t CLSCTX_ALL = 0x17;

// Asks the factory registered for `clsid` for a new object. REGDB_E_CLASSNOTREG
// (with *object null) when the process registered none, which is the answer
// for every system class here. Any thread; no initialisation needed.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t clsctx, REFIID iid, void** object);

constexpr uint32_t REGCLS_MULTIPLEUSE = 1;

// Makes `factory` (which must answer IID_IClassFactory) the class object for
// `clsid` in this process, holding a reference until revoked; a later
// registration of the same class hides the earlier one until it is revoked.
// `cookie` receives the registration's number.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, uint32_t clsctx, uint32_t flags,
                              uint32_t* cookie);
// E_INVALIDARG for an unknown cookie.
HRESULT CoRevokeClassObject(uint32_t cookie);

namespace testing {
// This thread's count of CoInitializeEx calls still in force.
uint32_t CoInitializeCount();
}  // namespace testing

}  // namespace win

#endif  // NIMBREL_PLATFORM_COM_COM_H_
