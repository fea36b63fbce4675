// The security of the synchronizer's pipes: a descriptor that lets the
// current user alone read and write, and the guard that frees it.
#ifndef NIMBREL_RUNTIME_BASE_KQSECURITYUTILSWIN_H_
#define NIMBREL_RUNTIME_BASE_KQSECURITYUTILSWIN_H_

#include "platform/sync/handle.h"

namespace KQSecurityUtilsWin {

// Frees LocalAlloc memory (may be null) when it goes out of scope.
class CLocalFreeGuard {
 public:
  explicit CLocalFreeGuard(void* memory) : memory_(memory) {}
  virtual ~CLocalFreeGuard();
  CLocalFreeGuard(const CLocalFreeGuard&) = delete;
  CLocalFreeGuard& operator=(const CLocalFreeGuard&) = delete;

 private:
  void* memory_;
};

// Fills `attributes` (length, not inheritable, descriptor) for a pipe of
// the current user: owner the user, read and write for the user alone, a
// low-integrity no-write-up label. Answers the descriptor, which the caller
// frees with LocalFree once the pipe is open; null on any failure (written
// to the debugger output), with the descriptor pointer left as it was.
void* createPipeSecurityAttributes(win::SECURITY_ATTRIBUTES* attributes);

}  // namespace KQSecurityUtilsWin

#endif  // NIMBREL_RUNTIME_BASE_KQSECURITYUTILSWIN_H_
