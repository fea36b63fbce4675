// The "Notification" channel: registers once, then receives what the
// synchronizer pushes, one frame at a time, until it fails or is stopped.
#ifndef NIMBREL_SYNCHRONIZER_COMMANDS_CNOTIFICATIONCHANNEL_H_
#define NIMBREL_SYNCHRONIZER_COMMANDS_CNOTIFICATIONCHANNEL_H_

#include <string>

#include "runtime/base/KQString.h"
#include "synchronizer/channel/CSharedMemoryChannel.h"
#include "synchronizer/commands/ChannelName.h"

class CNotificationChannel : public CSharedMemoryChannel {
 public:
  CNotificationChannel(ChannelInterruptSignal* signal, uint8_t polling, const KQString& name);

  std::string GetName() const override;
  // One received message; called on the thread that runs the loop.
  virtual void OnMessage(const CMessage& message) = 0;
  // Takes the name of this user's "Notification" pipe; throws KQException
  // "Unable to find user path" without a user profile.
  virtual void InitName();

  // Sends the registration (type 0, "RegisterNotification"), then passes
  // each received message to OnMessage until the interrupt signal is
  // raised (returns) or the channel fails: then the channel is closed and
  // the failure thrown again (CInterruptedExeception, or CMessageException
  // with the same message, or whatever else arose).
  void RunNotificationLoop();

 private:
  ChannelInterruptSignal* const signal_;
  ChannelName name_;
};

#endif  // NIMBREL_SYNCHRONIZER_COMMANDS_CNOTIFICATIONCHANNEL_H_
