// KQThread: a thread that runs its target's run(), or an override of run()
// in a derived class. The owner starts it once and joins it once (join, or a
// tryJoin that answers true) before starting it again or destroying it.
//
// Exceptions never leave the thread: the thread procedure catches them all
// and writes the failure to the debugger output. An object destroyed while
// its thread has not been joined lets that thread go on, detached; the
// thread must then not touch the object.
#ifndef NIMBREL_RUNTIME_BASE_KQTHREAD_H_
#define NIMBREL_RUNTIME_BASE_KQTHREAD_H_

#include <cstdint>

#include "platform/sync/handle.h"
#include "runtime/base/KQRunnable.h"

class KQThread : public KQRunnable {
 public:
  KQThread();
  // Runs `target` (may be null); with ownsTarget other than 0 the destructor
  // deletes it.
  KQThread(KQRunnable* target, uint32_t ownsTarget);
  ~KQThread() override;

  // Runs the target when there is one, else nothing.
  void run() override;

  // Starts the thread, which calls run() at once. Answers its handle, or
  // null when no thread could be made (GetLastError says why, and the
  // debugger output records it). A thread that is still running is not
  // started twice: that call answers null; one that has ended is joined
  // first.
  virtual win::HANDLE start();
  // Waits for the thread without a time limit, then forgets it; nothing when
  // it was never started or is already joined. Throws KQException "unable to
  // join thread" when the wait fails, and when called from the thread itself
  // (which would wait for ever).
  virtual void join();
  // True, forgetting the thread, when it has ended, never started or was
  // joined; false while it runs (or when it cannot be polled). Never waits.
  virtual bool tryJoin();

 private:
  static uint32_t threadProc(void* self);

  KQRunnable* target_;
  uint32_t ownsTarget_;
  win::HANDLE handle_;
};

#endif  // NIMBREL_RUNTIME_BASE_KQTHREAD_H_
