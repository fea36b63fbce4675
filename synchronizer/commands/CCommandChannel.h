// The "Commands" channel: a text command out, one reply back.
#ifndef NIMBREL_SYNCHRONIZER_COMMANDS_CCOMMANDCHANNEL_H_
#define NIMBREL_SYNCHRONIZER_COMMANDS_CCOMMANDCHANNEL_H_

#include <string>

#include "runtime/base/KQString.h"
#include "synchronizer/commands/CRequestResponseChannel.h"
#include "synchronizer/commands/ChannelName.h"

class CCommandChannel : public CRequestResponseChannel {
 public:
  CCommandChannel(ChannelInterruptSignal* signal, const KQString& name);

  std::string GetName() const override;
  // Takes the name of this user's "Commands" pipe; throws KQException
  // "Unable to find user path" without a user profile.
  virtual void InitName();

 private:
  ChannelName name_;
};

#endif  // NIMBREL_SYNCHRONIZER_COMMANDS_CCOMMANDCHANNEL_H_
