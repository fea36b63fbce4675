/*
 * Runs a KQRunnable on its own Windows thread. start() hands the object to threadProc, which notes
 * it in tCurrentThread, calls the virtual run() and keeps exceptions inside. handle_ carries the
 * state between calls: it is set from a successful start until join() or tryJoin() sees the thread
 * end and closes it.
 */
#include "runtime/base/KQThread.h"

#include "platform/sync/sync.h"
#include "platform/system/system.h"
#include "runtime/base/KQException.h"

namespace {
// The KQThread whose procedure runs on this thread, so that a thread that
// joins itself is refused instead of waiting for ever.
thread_local const KQThread* tCurrentThread = nullptr;
}  // namespace

KQThread::KQThread() : KQThread(nullptr, 0) {}

KQThread::KQThread(KQRunnable* target, uint32_t ownsTarget)
    : target_(target), ownsTarget_(ownsTarget), handle_(nullptr) {}

KQThread::~KQThread() {
  if (handle_ != nullptr) win::CloseHandle(handle_);  // detaches; the thread goes on
  if (ownsTarget_ != 0) delete target_;
}

void KQThread::run() {
  if (target_ != nullptr) target_->run();
}

uint32_t KQThread::threadProc(void* self) {
  KQThread* thread = static_cast<KQThread*>(self);
  tCurrentThread = thread;
  try {
    thread->run();
  } catch (const KQException& e) {
    KQString text("KQThread::threadProc: ");
    text.append(e.getMessage());
    win::OutputDebugStringW(text.getWide());
  } catch (...) {
    win::OutputDebugStringW(u"KQThread::threadProc: unexpected exception");
  }
  tCurrentThread = nullptr;
  return 0;
}

win::HANDLE KQThread::start() {
  // tryJoin() also closes the handle of a thread that has ended, so the assignment below loses
  // none. Called from the running thread itself it answers false, so a thread cannot restart its
  // own object.
  if (handle_ != nullptr && !tryJoin()) {
    win::OutputDebugStringW(u"KQThread::start: the thread is still running");
    return nullptr;
  }
  handle_ = win::CreateThread(nullptr, 0, &KQThread::threadProc, this, 0, nullptr);
  if (handle_ == nullptr) {
    // Saved before the formatting and debugger calls, which may change the last error, and put
    // back for the caller.
    const uint32_t error = win::GetLastError();
    KQString text;
    text.format("KQThread::start: unable to create thread, error %u", error);
    win::OutputDebugStringW(text.getWide());
    win::SetLastError(error);
  }
  return handle_;
}

void KQThread::join() {
  if (tCurrentThread == this) throw KQException("unable to join thread");
  if (handle_ == nullptr) return;
  if (win::WaitForSingleObject(handle_, win::INFINITE) != win::WAIT_OBJECT_0) {
    throw KQException("unable to join thread");
  }
  win::CloseHandle(handle_);
  handle_ = nullptr;
}

bool KQThread::tryJoin() {
  if (tCurrentThread == this) return false;
  if (handle_ == nullptr) return true;
  // A zero timeout polls; a timeout and a failed wait both answer false and keep the handle.
  if (win::WaitForSingleObject(handle_, 0) != win::WAIT_OBJECT_0) return false;
  win::CloseHandle(handle_);
  handle_ = nullptr;
  return true;
}
