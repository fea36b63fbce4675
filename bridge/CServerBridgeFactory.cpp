#include <new>

#include "bridge/COrviaServerBridge.h"
#include "include/IServerBridge.h"

IServerBridge* CServerBridgeFactory::CreateServerBridge(const ServerBridgeType::SBridge& type) {
  if (type != ServerBridgeType::Orvia) return nullptr;
  // No exception may reach the host: a failure to build gives null, and a
  // service that cannot be made leaves a bridge that answers "no service".
  try {
    std::unique_ptr<COrviaSendService> service(new (std::nothrow) COrviaSendService());
    return new (std::nothrow) COrviaServerBridge(std::move(service));
  } catch (...) {
    return nullptr;
  }
}
