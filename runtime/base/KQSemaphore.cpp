/*
 * Wraps one semaphore handle, with failures reported through results and the last error.
 */
#include "runtime/base/KQSemaphore.h"

#include <climits>

#include "platform/sync/sync.h"

KQSemaphore::KQSemaphore(uint32_t initialCount, uint32_t maximumCount, const KQString& name) : handle_(nullptr) {
  // Checked before the casts below, which would turn 0x80000000 into a negative count.
  if (initialCount > INT32_MAX || maximumCount > INT32_MAX) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return;
  }
  // An empty name must become null, which asks for an unnamed semaphore.
  handle_ = win::CreateSemaphoreW(nullptr, static_cast<int32_t>(initialCount), static_cast<int32_t>(maximumCount),
                                  name.length() != 0 ? name.getWide() : nullptr);
}

KQSemaphore::~KQSemaphore() {
  if (handle_ != nullptr) win::CloseHandle(handle_);
}

uint32_t KQSemaphore::wait(uint32_t timeoutMs) { return win::WaitForSingleObject(handle_, timeoutMs); }

bool KQSemaphore::post() { return win::ReleaseSemaphore(handle_, 1, nullptr); }
