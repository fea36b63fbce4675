// What a kernel object offers the wait functions, and the process-wide
// handle table. For the platform modules that add objects of their own
// (processes, pipes); library code uses handle.h and sync.h.
//
// A wait polls the descriptors of its objects and asks each, in order, to
// TryAcquire; so any descriptor-based object (a socket, a pidfd, an eventfd)
// can be waited on together with events.
#ifndef NIMBREL_PLATFORM_SYNC_KERNELOBJECT_H_
#define NIMBREL_PLATFORM_SYNC_KERNELOBJECT_H_

#include <poll.h>

#include <cstdint>
#include <memory>

#include "platform/sync/handle.h"

namespace nimbrel::platform {

// Work that completes a kernel object's pending operations when its own
// descriptor is ready: a pipe whose overlapped operation will set an
// event. A wait on such an event polls the source too and lets it make
// progress, so the waiting thread need not wait for another thread to
// notice the descriptor. Both calls must be safe from any thread at any
// time, and several waits may hold turns at once.
class PollSource {
 public:
  virtual ~PollSource() = default;
  // Begins a wait's turn: the descriptor and events it will poll, and a
  // value that Progress gets back; false when nothing waits (no turn).
  virtual bool Interest(pollfd* fd, uint64_t* turn) = 0;
  // Ends the turn once the poll is over; `ready`: the descriptor was
  // reported ready, so operations may complete now.
  virtual void Progress(uint64_t turn, bool ready) = 0;
  // Another source took this one's place at an event: waits on it no longer
  // drive this one, which must see to what it left to them.
  virtual void Replaced() {}
};

class KernelObject {
 public:
  virtual ~KernelObject() = default;

  // A descriptor that poll() reports ready (for PollEvents()) whenever the
  // object may be signalled. Readiness is a hint; TryAcquire decides.
  virtual int PollFd() const = 0;
  virtual short PollEvents() const { return POLLIN; }

  // True when the object is signalled, taking it as a satisfied wait does:
  // an auto-reset event is reset, a semaphore gives up one unit. Never blocks.
  virtual bool TryAcquire() = 0;

  // ERROR_SUCCESS when the object can be waited on; otherwise the error a
  // wait on it fails with.
  virtual uint32_t WaitError() const { return win::ERROR_SUCCESS; }

  // A wait polls the descriptor between these two calls. An object may
  // leave its descriptor quiet while nobody polls it, as long as it is
  // ready from BeginPoll on whenever the object is signalled.
  virtual void BeginPoll() {}
  virtual void EndPoll() {}
  // What else a wait should poll and drive for this object; null: nothing.
  virtual std::shared_ptr<PollSource> Source() { return nullptr; }
};

// Makes `source` the PollSource of an event (until another replaces it);
// nothing for a handle that is no event. The source is held weakly. True
// when a wait already polls the event: it began before the source was
// attached, so it may not drive it (every later wait does). A live source
// that is replaced goes to `*replaced` (call its Replaced() without holding
// locks of your own).
bool AttachPollSource(win::HANDLE event, std::weak_ptr<PollSource> source,
                      std::shared_ptr<PollSource>* replaced);

// Enters the object in the handle table and returns its new handle; null with
// ERROR_NOT_ENOUGH_MEMORY when the table cannot grow.
win::HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object behind a handle, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> ReferenceHandle(win::HANDLE handle);

// The same, for a handle that must name an object of type T; a handle of
// another kind also gives null with ERROR_INVALID_HANDLE.
template <class T>
std::shared_ptr<T> ReferenceHandleAs(win::HANDLE handle) {
  std::shared_ptr<T> object = std::dynamic_pointer_cast<T>(ReferenceHandle(handle));
  if (!object) win::SetLastError(win::ERROR_INVALID_HANDLE);
  return object;
}

}  // namespace nimbrel::platform

#endif  // NIMBREL_PLATFORM_SYNC_KERNELOBJECT_H_
