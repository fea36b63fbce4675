#include "synchronizer/commands/CCommandChannel.h"

#include "synchronizer/names/ChannelNames.h"

CCommandChannel::CCommandChannel(ChannelInterruptSignal* signal, const KQString& name)
    : CRequestResponseChannel(signal, 0) {
  SetName(name);
}

std::string CCommandChannel::GetName() const {
  std::lock_guard<std::mutex> lock(name_mutex_);
  return name_;
}

void CCommandChannel::SetName(const KQString& name) {
  KQString copy(name);  // reading a form converts in place
  std::string text(copy.getMultiByte());
  std::lock_guard<std::mutex> lock(name_mutex_);
  name_ = std::move(text);
}

void CCommandChannel::InitName() { SetName(GetCommandsChannelName()); }
