// The host's hold on the library: loads it as a host add-in would, makes one
// bridge through the exported factory and deletes it at the end.
#ifndef NIMBREL_STANDINS_HOST_BRIDGELIBRARY_H_
#define NIMBREL_STANDINS_HOST_BRIDGELIBRARY_H_

#include <string>

#include "include/IServerBridge.h"

class BridgeLibrary {
 public:
  BridgeLibrary() = default;
  BridgeLibrary(const BridgeLibrary&) = delete;
  BridgeLibrary& operator=(const BridgeLibrary&) = delete;
  ~BridgeLibrary();

  // Loads the library at `path` and creates the bridge; false with `error`
  // set when either fails.
  bool Open(const std::string& path, std::string* error);
  IServerBridge* bridge() const { return bridge_; }

 private:
  void* handle_ = nullptr;
  IServerBridge* bridge_ = nullptr;
};

// The library beside the host: <host folder>/../lib/libFolinNimbrel.so.
std::string DefaultLibraryPath();

#endif  // NIMBREL_STANDINS_HOST_BRIDGELIBRARY_H_
