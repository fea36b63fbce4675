// The stop signal that the client's two channels share. Once raised, an
// Open returns at once without a channel, a pending read or write ends as
// interrupted and the notification loop stops at its next turn. It is
// raised only when the client shuts down; nothing lowers it again.
#ifndef NIMBREL_SYNCHRONIZER_CHANNEL_CHANNELINTERRUPTSIGNAL_H_
#define NIMBREL_SYNCHRONIZER_CHANNEL_CHANNELINTERRUPTSIGNAL_H_

#include <atomic>
#include <cstdint>

#include "platform/sync/handle.h"

class ChannelInterruptSignal {
 public:
  // Unset. Throws KQException when its event cannot be made.
  ChannelInterruptSignal();
  ~ChannelInterruptSignal();
  ChannelInterruptSignal(const ChannelInterruptSignal&) = delete;
  ChannelInterruptSignal& operator=(const ChannelInterruptSignal&) = delete;

  void Raise();
  bool IsRaised() const { return flag_.load() != 0; }
  // Manual-reset; set once raised. Waited on beside a channel's I/O.
  win::HANDLE event() const { return event_; }

 private:
  std::atomic<uint32_t> flag_{0};
  win::HANDLE event_;
};

#endif  // NIMBREL_SYNCHRONIZER_CHANNEL_CHANNELINTERRUPTSIGNAL_H_
