/*
 * Registers with the synchronizer and then pumps received messages into OnMessage on the calling
 * thread. An exception from OnMessage is treated like a channel failure: it closes the channel and
 * leaves the loop.
 */
#include "synchronizer/commands/CNotificationChannel.h"

#include "synchronizer/channel/CMessageException.h"
#include "synchronizer/names/ChannelNames.h"

namespace {
constexpr char kRegistration[] = "RegisterNotification";
}  // namespace

CNotificationChannel::CNotificationChannel(ChannelInterruptSignal* signal, uint8_t polling, const KQString& name)
    : CSharedMemoryChannel(signal, polling), signal_(signal), name_(name) {}

std::string CNotificationChannel::GetName() const { return name_.Get(); }

void CNotificationChannel::InitName() { name_.Set(GetNotificationChannelName()); }

void CNotificationChannel::RunNotificationLoop() {
  try {
    // The length leaves out the literal's NUL, so 20 bytes of text are sent.
    Send(CMessage(kMessageRegistration, kRegistration, sizeof kRegistration - 1));
    // The signal is looked at only between messages. Without a signal, the loop can end only by an
    // exception.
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
