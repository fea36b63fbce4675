// Events, semaphores, threads and the waits on kernel objects, with the
// Windows behaviour each call keeps. Every call is safe from any thread.
// Objects are unnamed: they are shared inside the process by their handles.
#ifndef NIMBREL_PLATFORM_SYNC_SYNC_H_
#define NIMBREL_PLATFORM_SYNC_SYNC_H_

#include <cstddef>
#include <cstdint>

#include "platform/sync/handle.h"
#include "platform/system/FaultHook.h"
#include "platform/system/system.h"

namespace win {

constexpr uint32_t INFINITE = 0xFFFFFFFF;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_IO_COMPLETION = 0xC0;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
constexpr uint32_t MAXIMUM_WAIT_OBJECTS = 64;

constexpr uint32_t ERROR_TOO_MANY_POSTS = 298;

// Creates an event, manual-reset (stays signalled until ResetEvent) or
// auto-reset (a satisfied wait resets it, so one SetEvent releases exactly
// one waiter). `attributes` may be null. A name is not offered: non-null
// `name` fails with ERROR_NOT_SUPPORTED. Null on failure (see GetLastError).
HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, bool manual_reset, bool initial_state, const char16_t* name);
// Signal or clear the event. Setting a set event, or resetting a clear one,
// does nothing and succeeds. False with ERROR_INVALID_HANDLE when the handle
// is not an event.
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);

// A counting semaphore, signalled while its count is above 0; a satisfied
// wait takes one unit. Needs 0 <= initial <= maximum and maximum > 0, else
// ERROR_INVALID_PARAMETER. Unnamed only, as CreateEventW. Null on failure.
HANDLE CreateSemaphoreW(SECURITY_ATTRIBUTES* attributes, int32_t initial_count, int32_t maximum_count,
                        const char16_t* name);
// Adds `release_count` (> 0) units. When that would pass the maximum the
// count is left alone and the call fails with ERROR_TOO_MANY_POSTS. The count
// before the call goes to `previous_count` when it is not null.
bool ReleaseSemaphore(HANDLE semaphore, int32_t release_count, int32_t* previous_count);

// Runs `start(parameter)` on a new thread at once. The handle is signalled
// when the thread has ended: its routine has returned and the thread is
// gone, thread-local destructors and all. Waiting on it is the join, and
// closing it does not stop the thread. `stack_size` is a hint the platform may ignore;
// `flags` must be 0 (no suspended start), else ERROR_INVALID_PARAMETER.
// `thread_id` (may be null) receives the id GetCurrentThreadId gives inside
// the thread. Null on failure (ERROR_NOT_ENOUGH_MEMORY when no thread can be
// made).
using LPTHREAD_START_ROUTINE = uint32_t (*)(void* parameter);
HANDLE CreateThread(SECURITY_ATTRIBUTES* attributes, size_t stack_size, LPTHREAD_START_ROUTINE start,
                    void* parameter, uint32_t flags, uint32_t* thread_id);

// Waits until the object is signalled (WAIT_OBJECT_0) or `milliseconds`
// pass (WAIT_TIMEOUT); 0 polls, INFINITE never times out. WAIT_FAILED with
// ERROR_INVALID_HANDLE for a bad handle or an object that cannot be waited
// on. A satisfied wait takes the object (auto-reset events, semaphores).
uint32_t WaitForSingleObject(HANDLE handle, uint32_t milliseconds);
// Waits for any of `count` (1..64) objects: WAIT_OBJECT_0 + i names the
// lowest index signalled, and only that object is taken. Waiting for all at
// once is not offered: `wait_all` true fails with ERROR_NOT_SUPPORTED. There
// are no asynchronous procedure calls here, so the Ex form never answers
// WAIT_IO_COMPLETION; `alertable` is accepted for its shape.
uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool wait_all, uint32_t milliseconds);
uint32_t WaitForMultipleObjectsEx(uint32_t count, const HANDLE* handles, bool wait_all, uint32_t milliseconds,
                                  bool alertable);

namespace testing {
// Asked as "CreateEventW", "CreateSemaphoreW" and "CreateThread" once the
// call's arguments have passed their checks: an error fails the call (null)
// as when the system is out of resources, and nothing is made.
void SetSyncFaultHook(FaultHook hook);
}  // namespace testing

}  // namespace win

#endif  // NIMBREL_PLATFORM_SYNC_SYNC_H_
