/*
 * Binds to the library at run time with dlopen and dlsym, and owns the one object its factory
 * returns.
 */
#include "standins/host/BridgeLibrary.h"

#include <dlfcn.h>

#include <filesystem>

#include "platform/system/system.h"
#include "platform/text/utf.h"

BridgeLibrary::~BridgeLibrary() {
  delete bridge_;
  // The library keeps process-wide objects until exit, as it would in a host
  // that loads it once: it is not unloaded.
}

bool BridgeLibrary::Open(const std::string& path, std::string* error) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    *error = "cannot load " + path + ": " + dlerror();
    return false;
  }
  using Factory = IServerBridge* (*)(const ServerBridgeType::SBridge&);
  // The mangled name stands for CServerBridgeFactory::CreateServerBridge(const
  // ServerBridgeType::SBridge&). Renaming it or changing its parameter makes this lookup return
  // null, but a changed return type is not encoded and would go unnoticed.
  auto create = reinterpret_cast<Factory>(
      dlsym(handle_, "_ZN20CServerBridgeFactory18CreateServerBridgeERKN16ServerBridgeType7SBridgeE"));
  if (create == nullptr) {
    *error = path + " exports no bridge factory";
    return false;
  }
  bridge_ = create(ServerBridgeType::Orvia);
  if (bridge_ == nullptr) {
    *error = "the factory made no bridge";
    return false;
  }
  return true;
}

std::string DefaultLibraryPath() {
  char16_t buf[4096];
  uint32_t n = win::GetModuleFileNameW(nullptr, buf, 4096);
  std::filesystem::path exe(nimbrel::text::Utf16ToUtf8(std::u16string(buf, n)));
  // The two parent_path calls drop the program's name and then its folder, so /a/bin/host gives
  // /a/lib.
  return (exe.parent_path().parent_path() / "lib" / "libFolinNimbrel.so").string();
}
