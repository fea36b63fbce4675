/*
 * Keeps the pipe's name in a ChannelName: the constructor stores a first one, which InitName later
 * replaces.
 */
#include "synchronizer/commands/CCommandChannel.h"

#include "synchronizer/names/ChannelNames.h"

CCommandChannel::CCommandChannel(ChannelInterruptSignal* signal, const KQString& name)
    : CRequestResponseChannel(signal, 0), name_(name) {}

std::string CCommandChannel::GetName() const { return name_.Get(); }

void CCommandChannel::InitName() { name_.Set(GetCommandsChannelName()); }
