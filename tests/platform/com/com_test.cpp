/*
 * Checks how COM initialization is counted per thread and how a class becomes creatable. The first
 * test nests calls on one thread while a second thread starts from its own zero. The second test
 * registers a counting factory, creates through it and revokes it. That factory lives on the
 * stack, so the registration must have given its references back before the test ends.
 */
#include "platform/com/com.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Com, InitializeCountsPerThreadAndKeepsItsModel) {
  EXPECT_EQ(win::CoInitializeEx(nullptr, win::COINIT_MULTITHREADED), win::S_OK);
  EXPECT_EQ(win::CoInitializeEx(nullptr, win::COINIT_MULTITHREADED), win::S_FALSE);
  // The refused call adds nothing: three calls were made, yet the count below is 2.
  EXPECT_EQ(win::CoInitialize(nullptr), win::RPC_E_CHANGED_MODE);
  EXPECT_EQ(win::testing::CoInitializeCount(), 2u);
  std::thread([] {
    EXPECT_EQ(win::testing::CoInitializeCount(), 0u);
    EXPECT_EQ(win::CoInitialize(nullptr), win::S_OK);
    win::CoUninitialize();
  }).join();
  win::CoUninitialize();
  win::CoUninitialize();
  win::CoUninitialize();  // one too many does nothing
  EXPECT_EQ(win::testing::CoInitializeCount(), 0u);
  EXPECT_EQ(win::CoInitialize(nullptr), win::S_OK);  // the model is forgotten at 0
  win::CoUninitialize();
}

const win::CLSID kClass = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

class Factory : public win::IClassFactory {
 public:
  win::HRESULT QueryInterface(win::REFIID iid, void** object) override {
    if (iid != win::IID_IUnknown && iid != win::IID_IClassFactory) return *object = nullptr, win::E_NOINTERFACE;
    *object = this;
    AddRef();
    return win::S_OK;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  // Hands out the factory itself as the new object, so refs counts the registration's references
  // and the caller's together.
  win::HRESULT CreateInstance(win::IUnknown*, win::REFIID, void** object) override {
    created++;
    *object = this;
    AddRef();
    return win::S_OK;
  }
  win::HRESULT LockServer(bool) override { return win::S_OK; }
  uint32_t refs = 1;
  int created = 0;
};

TEST(Com, CreateInstanceFindsOnlyRegisteredClasses) {
  // Starts non-null, so the null check below proves that the failing call cleared it.
  void* object = &object;
  EXPECT_EQ(win::CoCreateInstance(kClass, nullptr, win::CLSCTX_ALL, win::IID_IUnknown, &object),
            win::REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  Factory factory;
  uint32_t cookie = 0;
  ASSERT_EQ(win::CoRegisterClassObject(kClass, &factory, win::CLSCTX_INPROC_SERVER, win::REGCLS_MULTIPLEUSE, &cookie),
            win::S_OK);
  EXPECT_EQ(win::CoCreateInstance(kClass, nullptr, win::CLSCTX_ALL, win::IID_IUnknown, &object), win::S_OK);
  EXPECT_EQ(object, &factory);
  static_cast<win::IUnknown*>(object)->Release();
  EXPECT_EQ(factory.created, 1);
  EXPECT_EQ(win::CoRevokeClassObject(cookie), win::S_OK);
  EXPECT_EQ(win::CoRevokeClassObject(cookie), win::E_INVALIDARG);
  // Back to the initial 1, so creation and revocation left no reference behind.
  EXPECT_EQ(factory.refs, 1u);
  EXPECT_EQ(win::CoCreateInstance(kClass, nullptr, win::CLSCTX_ALL, win::IID_IUnknown, &object),
            win::REGDB_E_CLASSNOTREG);
}

}  // namespace
