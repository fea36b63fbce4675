#include "synchronizer/commands/CNotificationChannel.h"

#include "synchronizer/channel/CMessageException.h"
#include "synchronizer/names/ChannelNames.h"

namespace {
constexpr char kRegistration[] = "RegisterNotification";
}  // namespace

CNotificationChannel::CNotificationChannel(ChannelInterruptSignal* signal, uint8_t polling, const KQString& name)
    : CSharedMemoryChannel(signal, polling), signal_(signal) {
  SetName(name);
}

std::string CNotificationChannel::GetName() const {
  std::lock_guard<std::mutex> lock(name_mutex_);
  return name_;
}

void CNotificationChannel::SetName(const KQString& name) {
  KQString copy(name);  // reading a form converts in place
  std::string text(copy.getMultiByte());
  std::lock_guard<std::mutex> lock(name_mutex_);
  name_ = std::move(text);
}

void CNotificationChannel::InitName() { SetName(GetNotificationChannelName()); }

void CNotificationChannel::RunNotificationLoop() {
  try {
    Send(CMessage(kMessageRegistration, kRegistration, sizeof kRegistration - 1));
    while (signal_ == nullptr || !signal_->IsRaised()) {
      CMessage message;
      Receive(message);
      OnMessage(message);
    }
  } catch (const CInterruptedExeception& e) {
    Close();
    throw CInterruptedExeception(e);
  } catch (const CMessageException& e) {
    Close();
    throw CMessageException(e.getMessage());
  } catch (...) {
    // A frame left half read must not be taken for the next one.
    Close();
    throw;
  }
}
