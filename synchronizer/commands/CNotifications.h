// The "Notification" channel with its receiver thread: each message of
// type 8 or 9 is parsed into its pairs and handed to `dispatch` on that
// thread; other types are ignored. The thread ends when the loop fails
// (the channel is then closed) and is started again by a later connect.
#ifndef NIMBREL_SYNCHRONIZER_COMMANDS_CNOTIFICATIONS_H_
#define NIMBREL_SYNCHRONIZER_COMMANDS_CNOTIFICATIONS_H_

#include <functional>

#include "runtime/base/KQThread.h"
#include "synchronizer/commands/CNotificationChannel.h"
#include "synchronizer/commands/CommandText.h"

class CNotifications : public CNotificationChannel, public KQThread {
 public:
  CNotifications(ChannelInterruptSignal* signal, uint8_t polling, const KQString& name,
                 std::function<void(const NotificationPairs&)> dispatch);
  // Joins the thread; close the channel first, or the join waits for the
  // synchronizer.
  ~CNotifications() override;

  void OnMessage(const CMessage& message) override;
  // The loop, every failure swallowed.
  void run() override;

  // True on the receiver thread of any client: what runs there must not
  // wait for that thread.
  static bool IsNotificationThread();

 private:
  const std::function<void(const NotificationPairs&)> dispatch_;
};

#endif  // NIMBREL_SYNCHRONIZER_COMMANDS_CNOTIFICATIONS_H_
