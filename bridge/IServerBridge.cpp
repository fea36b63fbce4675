#include "include/IServerBridge.h"

// Out of line so that the library exports them with the interface's vtable.
IServerBridge::IServerBridge() = default;
IServerBridge::IServerBridge(const IServerBridge&) = default;
IServerBridge& IServerBridge::operator=(const IServerBridge&) { return *this; }
IServerBridge::~IServerBridge() = default;

CServerBridgeFactory& CServerBridgeFactory::operator=(const CServerBridgeFactory&) { return *this; }
CServerBridgeFactory& CServerBridgeFactory::operator=(CServerBridgeFactory&&) { return *this; }
