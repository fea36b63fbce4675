/*
 * Runs the notification loop on its own thread and swallows its failures. run marks the thread and
 * enters the base class's loop, which calls back into OnMessage to parse and dispatch. An
 * exception from the dispatch therefore ends the loop as well.
 */
#include "synchronizer/commands/CNotifications.h"

#include <utility>

#include "runtime/base/KQException.h"

namespace {
// One flag per thread, shared by all instances, which is why the query can be static.
thread_local bool tNotificationThread = false;
}  // namespace

CNotifications::CNotifications(ChannelInterruptSignal* signal, uint8_t polling, const KQString& name,
                               std::function<void(const NotificationPairs&)> dispatch)
    : CNotificationChannel(signal, polling, name), dispatch_(std::move(dispatch)) {}

CNotifications::~CNotifications() {
  try {
    join();
  } catch (const KQException&) {
  }
}

bool CNotifications::IsNotificationThread() { return tNotificationThread; }

void CNotifications::OnMessage(const CMessage& message) {
  if (message.type() != kMessageNotification && message.type() != kMessageNotificationAlt) return;
  NotificationPairs pairs;
  ParseNotificationText(message, &pairs);
  if (dispatch_) dispatch_(pairs);
}

void CNotifications::run() {
  tNotificationThread = true;
  // An exception leaving a thread's function would typically end the process.
  try {
    RunNotificationLoop();
  } catch (...) {
  }
  tNotificationThread = false;
}
