// The host sees only the bridge: the dynamic symbol table of the built
// library holds the interface, the factory and their class data, nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "include/IServerBridge.h"
#include "tests/support/TestEnvironment.h"

namespace {

std::string LibraryPath() { return (nimbrel::test::BuildLibDir() / "libFolinNimbrel.so").string(); }

// Runs nm on the library and returns the demangled names of its defined dynamic symbols. When the
// pipe can't be opened the set comes back empty, which the caller has to treat as a failure, since
// an empty set would pass a check for unwanted names.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::set<std::string> out;
  std::string cmd = "nm -D --defined-only -C '" + path + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return out;
  char line[4096];
  while (fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    // "<address> <type> <name>"
    size_t first = l.find(' ');
    // A missing first space is carried on as npos, so a line without two spaces is skipped.
    // Cutting at the second space only keeps names that contain spaces whole: "0000000000004010 V
    // vtable for IServerBridge" gives "vtable for IServerBridge".
    size_t second = first == std::string::npos ? first : l.find(' ', first + 1);
    if (second != std::string::npos) out.insert(l.substr(second + 1));
  }
  return out;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

TEST(Exports, OnlyTheBridgeIsExported) {
  std::set<std::string> symbols = DefinedDynamicSymbols(LibraryPath());
  ASSERT_FALSE(symbols.empty()) << "nm found nothing in " << LibraryPath();
  for (const std::string& s : symbols) {
    bool allowed = StartsWith(s, "IServerBridge::") || StartsWith(s, "CServerBridgeFactory::") ||
                   s == "vtable for IServerBridge" || s == "typeinfo for IServerBridge" ||
                   s == "typeinfo name for IServerBridge";
    EXPECT_TRUE(allowed) << "unexpected export: " << s;
  }
  // The loop above catches extra names, this one catches lost names. Each string must match the
  // demangler's spelling exactly. Constructor variants that demangle alike collapse into one set
  // entry, so the count is 1.
  for (const char* needed :
       {"CServerBridgeFactory::CreateServerBridge(ServerBridgeType::SBridge const&)", "vtable for IServerBridge",
        "typeinfo for IServerBridge", "IServerBridge::IServerBridge()",
        "IServerBridge::IServerBridge(IServerBridge const&)", "IServerBridge::~IServerBridge()",
        "IServerBridge::operator=(IServerBridge const&)",
        "CServerBridgeFactory::operator=(CServerBridgeFactory const&)",
        "CServerBridgeFactory::operator=(CServerBridgeFactory&&)"}) {
    EXPECT_EQ(symbols.count(needed), 1u) << "missing export: " << needed;
  }
}

TEST(Exports, HostLoadsTheLibraryAndMakesABridge) {
  // RTLD_NOW resolves function references during the load, so an unresolved one fails here and not
  // at a later call.
  void* lib = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Factory = IServerBridge* (*)(const ServerBridgeType::SBridge&);
  // dlsym looks up the raw symbol, hence the mangled name. The cast is unchecked, so the Factory
  // type must follow any change to the signature.
  auto create = reinterpret_cast<Factory>(
      dlsym(lib, "_ZN20CServerBridgeFactory18CreateServerBridgeERKN16ServerBridgeType7SBridgeE"));
  ASSERT_NE(create, nullptr);
  for (uint32_t type : {1u, 2u, 0xFFFFFFFFu}) {
    EXPECT_EQ(create(static_cast<ServerBridgeType::SBridge>(type)), nullptr) << type;
  }
  IServerBridge* bridge = create(ServerBridgeType::Orvia);
  ASSERT_NE(bridge, nullptr);
  EXPECT_TRUE(bridge->IsServiceSupported());
  UploadFilesRequest empty;
  EXPECT_EQ(bridge->UploadFiles(empty, nullptr, nullptr, nullptr), kSendBadArgument);
  // The caller owns the bridge and frees it through the interface pointer.
  delete bridge;
  // Process-wide objects live until exit, as in a host; the library stays loaded.
}

}  // namespace
