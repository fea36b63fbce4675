// KQSemaphore: a counting semaphore shared by the thread that waits and the
// threads that post. Creation failures are not thrown: the handle stays null
// and wait and post then fail through their results.
#ifndef NIMBREL_RUNTIME_BASE_KQSEMAPHORE_H_
#define NIMBREL_RUNTIME_BASE_KQSEMAPHORE_H_

#include <cstdint>

#include "platform/sync/handle.h"
#include "runtime/base/KQString.h"

class KQSemaphore {
 public:
  // Counts must satisfy initial <= maximum and 0 < maximum <= INT32_MAX. A
  // non-empty name asks for a named semaphore, which this system does not
  // offer: the semaphore is then not created.
  KQSemaphore(uint32_t initialCount, uint32_t maximumCount, const KQString& name = KQString());
  ~KQSemaphore();
  KQSemaphore(const KQSemaphore&) = delete;
  KQSemaphore& operator=(const KQSemaphore&) = delete;

  // Takes one unit, waiting up to `timeoutMs` (INFINITE: no limit): 0 when
  // a unit was taken, 258 on time-out, 0xFFFFFFFF on failure.
  uint32_t wait(uint32_t timeoutMs);
  // Gives back one unit; false when that would pass the maximum or there is
  // no semaphore.
  bool post();

 private:
  win::HANDLE handle_;
};

#endif  // NIMBREL_RUNTIME_BASE_KQSEMAPHORE_H_
