// IRegistryBroker: the out-of-process registry broker that a process in
// protected mode must go through to reach HKEY_CURRENT_USER. It is a system
// component, reached only by CoCreateInstance of its class; this program
// calls the methods below and no others. The slots keep their places in the
// interface's method table (0 to 2 are IUnknown's), so the unused ones stand
// in between and answer E_NOTIMPL.
//
// Every method answers S_OK on success. Texts are NUL-ended UTF-16; the
// root is always "HKEY_CURRENT_USER" and paths use "\" between levels. Key
// handles are the broker's own 32-bit numbers.
#ifndef NIMBREL_IDENTITY_IREGISTRYBROKER_H_
#define NIMBREL_IDENTITY_IREGISTRYBROKER_H_

#include <cstdint>
#include <vector>

#include "platform/com/com.h"

extern const win::CLSID CLSID_RegistryBroker;  // {BD57A9B2-4E7D-4892-9107-9F4106472DA4}
extern const win::IID IID_IRegistryBroker;     // {D3F22039-E3CF-4FC4-9A30-426A46056B8C}

class IRegistryBroker : public win::IUnknown {
 public:
#define NIMBREL_BROKER_UNUSED_SLOT(n) \
  virtual win::HRESULT UnusedSlot##n() { return win::E_NOTIMPL; }
  NIMBREL_BROKER_UNUSED_SLOT(3)
  NIMBREL_BROKER_UNUSED_SLOT(4)
  NIMBREL_BROKER_UNUSED_SLOT(5)
  NIMBREL_BROKER_UNUSED_SLOT(6)
  NIMBREL_BROKER_UNUSED_SLOT(7)
  NIMBREL_BROKER_UNUSED_SLOT(8)
  NIMBREL_BROKER_UNUSED_SLOT(9)
  NIMBREL_BROKER_UNUSED_SLOT(10)
  NIMBREL_BROKER_UNUSED_SLOT(11)
  NIMBREL_BROKER_UNUSED_SLOT(12)
  NIMBREL_BROKER_UNUSED_SLOT(13)
  NIMBREL_BROKER_UNUSED_SLOT(14)
  NIMBREL_BROKER_UNUSED_SLOT(15)
  NIMBREL_BROKER_UNUSED_SLOT(16)
  NIMBREL_BROKER_UNUSED_SLOT(17)
  NIMBREL_BROKER_UNUSED_SLOT(18)
  NIMBREL_BROKER_UNUSED_SLOT(19)
  NIMBREL_BROKER_UNUSED_SLOT(20)
  NIMBREL_BROKER_UNUSED_SLOT(21)
  NIMBREL_BROKER_UNUSED_SLOT(22)
  NIMBREL_BROKER_UNUSED_SLOT(23)
  NIMBREL_BROKER_UNUSED_SLOT(24)
  NIMBREL_BROKER_UNUSED_SLOT(25)
  NIMBREL_BROKER_UNUSED_SLOT(26)
  NIMBREL_BROKER_UNUSED_SLOT(27)

  // 28, 29: open an existing key / open or create one.
  virtual win::HRESULT OpenKey(const char16_t* root, const char16_t* path, uint32_t access, uint32_t* key) = 0;
  virtual win::HRESULT CreateKey(const char16_t* root, const char16_t* path, uint32_t access, uint32_t* key) = 0;

  NIMBREL_BROKER_UNUSED_SLOT(30)
#undef NIMBREL_BROKER_UNUSED_SLOT

  // 31: stores `count` bytes as a REG_SZ value.
  virtual win::HRESULT SetValue(uint32_t key, const char16_t* name, const uint8_t* bytes, uint32_t count) = 0;
  // 32: a REG_DWORD value.
  virtual win::HRESULT GetDWORD(uint32_t key, const char16_t* name, uint32_t* value) = 0;
  // 33: a value's bytes, whatever its type, and the byte count the broker
  // reports; the caller trusts no more than `bytes` holds.
  virtual win::HRESULT GetValue(uint32_t key, const char16_t* name, std::vector<uint8_t>* bytes,
                                uint32_t* count) = 0;
  // 34, 35.
  virtual win::HRESULT DeleteValue(uint32_t key, const char16_t* name) = 0;
  virtual win::HRESULT CloseKey(uint32_t key) = 0;

 protected:
  ~IRegistryBroker() = default;
};

#endif  // NIMBREL_IDENTITY_IREGISTRYBROKER_H_
