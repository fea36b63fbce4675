// Kernel object handles: one HANDLE family for events, semaphores, threads,
// processes and the other objects of the platform layer. A handle stays valid
// until CloseHandle; the object lives while any handle or wait still holds it.
// Handle values are never reused, so a closed handle fails cleanly with
// ERROR_INVALID_HANDLE.
#ifndef NIMBREL_PLATFORM_SYNC_HANDLE_H_
#define NIMBREL_PLATFORM_SYNC_HANDLE_H_

#include <cstdint>

#include "platform/system/system.h"

namespace win {

struct KernelHandle_;
using HANDLE = KernelHandle_*;

// The failure value of the calls that answer it (CreateToolhelp32Snapshot,
// file-like opens); the others answer null.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

// Accepted where Windows takes it. Handles are never inherited by child
// processes, so bInheritHandle has no effect; the descriptor is read only by
// the calls that say so.
struct SECURITY_ATTRIBUTES {
  uint32_t nLength;
  void* lpSecurityDescriptor;
  bool bInheritHandle;
};

// Closes one handle of any kernel object, from any thread. A wait under way
// on another thread keeps the object alive and goes on. False with
// ERROR_INVALID_HANDLE for null, INVALID_HANDLE_VALUE, or a handle already
// closed.
bool CloseHandle(HANDLE handle);

}  // namespace win

#endif  // NIMBREL_PLATFORM_SYNC_HANDLE_H_
