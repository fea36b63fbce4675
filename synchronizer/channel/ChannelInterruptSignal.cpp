/*
 * Keeps one stop request as both a pollable flag and a waitable event.
 */
#include "synchronizer/channel/ChannelInterruptSignal.h"

#include "platform/sync/sync.h"
#include "runtime/base/KQException.h"

ChannelInterruptSignal::ChannelInterruptSignal() : event_(win::CreateEventW(nullptr, true, false, nullptr)) {
  if (event_ == nullptr) throw KQException("unable to create the interrupt event");
}

ChannelInterruptSignal::~ChannelInterruptSignal() { win::CloseHandle(event_); }

void ChannelInterruptSignal::Raise() {
  // Set before the event: an Open woken from Pause checks IsRaised, and would otherwise throw as
  // for a busy pipe.
  flag_.store(1);
  win::SetEvent(event_);
}
