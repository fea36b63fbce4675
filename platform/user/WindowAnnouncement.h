// Top-level windows told to the user's other processes, and the windows of
// other processes found that way (FindWindowW, GetWindowThreadProcessId,
// EndTask). Internal to the user module.
//
// A note is a small file "<pid>-<start>-<handle>" in the private folder
// "<runtime folder>/windows": the announcing process's id and start time,
// the creating thread, the class and the title. It is written under a
// hidden name and renamed into place, so a note is never seen half written,
// and the start time in its name keeps the notes of a later process with a
// reused id apart from stale ones.
#ifndef NIMBREL_PLATFORM_USER_WINDOWANNOUNCEMENT_H_
#define NIMBREL_PLATFORM_USER_WINDOWANNOUNCEMENT_H_

#include <cstdint>

#include "platform/user/user.h"

namespace win::internal {

// A top-level window was made (after its WM_CREATE). A note that cannot be
// written leaves the window unseen by other processes, nothing more.
void AnnounceWindow(HWND window, uint32_t thread_id, const char16_t* class_name, const char16_t* title);

// A window is gone (destroyed, or its thread ended); unknown handles are
// ignored.
void WithdrawWindow(HWND window);

}  // namespace win::internal

#endif  // NIMBREL_PLATFORM_USER_WINDOWANNOUNCEMENT_H_
