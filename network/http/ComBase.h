// Reference counting and QueryInterface for one COM interface. The count
// starts at 1: the creator owns that first reference. IID_IUnknown answers
// this object; other ids are asked of QueryInterfaceImpl.
#ifndef NIMBREL_NETWORK_HTTP_COMBASE_H_
#define NIMBREL_NETWORK_HTTP_COMBASE_H_

#include <atomic>
#include <cstdint>

#include "platform/com/com.h"

namespace nuvra::network {

template <class Interface>
class ComBase : public Interface {
 public:
  ComBase() = default;
  ComBase(const ComBase&) = delete;
  ComBase& operator=(const ComBase&) = delete;

  win::HRESULT QueryInterface(win::REFIID iid, void** object) override {
    if (object == nullptr) return win::E_INVALIDARG;
    *object = nullptr;
    if (iid == win::IID_IUnknown) {
      *object = static_cast<win::IUnknown*>(this);
    } else if (win::FAILED(QueryInterfaceImpl(iid, object)) || *object == nullptr) {
      *object = nullptr;
      return win::E_NOINTERFACE;
    }
    AddRef();
    return win::S_OK;
  }
  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComBase() = default;
  // S_OK with the interface in *object (no reference added), or E_NOINTERFACE.
  virtual win::HRESULT QueryInterfaceImpl(win::REFIID iid, void** object) = 0;

 private:
  std::atomic<uint32_t> refs_{1};
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_COMBASE_H_
