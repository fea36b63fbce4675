// The process's windows and window classes, behind one mutex. Internal to the
// user module.
#ifndef NIMBREL_PLATFORM_USER_WINDOW_TABLE_H_
#define NIMBREL_PLATFORM_USER_WINDOW_TABLE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/user/user.h"

namespace win::internal {

class ThreadQueue;

struct Window {
  HWND handle = nullptr;
  uint32_t owner_thread = 0;
  std::weak_ptr<ThreadQueue> owner;
  // Guarded by WindowTable::mutex(): any thread may subclass or tag a window.
  WNDPROC proc = nullptr;
  intptr_t user_data = 0;
  std::vector<std::pair<std::string, void*>> props;
  // The window state calls' fields. `parent` is set for WS_CHILD windows
  // (and HWND_MESSAGE for message-only ones), `owner_window` for top-level
  // windows made with a parent. `rect` is in the parent's client
  // coordinates for a child, else in screen coordinates. WS_VISIBLE,
  // WS_DISABLED and WS_MINIMIZE in `style` are the window's state.
  HWND parent = nullptr;
  HWND owner_window = nullptr;
  uint32_t style = 0;
  uint32_t ex_style = 0;
  RECT rect{};
  std::string text;  // UTF-8
  // Set under the owner queue's mutex, so a post or send checked there can
  // never land after the window's messages were dropped.
  std::atomic<bool> dead{false};
  // Owner thread only: DestroyWindow is under way.
  bool destroying = false;
};

class WindowTable {
 public:
  // Never destroyed: threads ending during process exit still reach it.
  static WindowTable& Instance();

  WindowTable(const WindowTable&) = delete;
  WindowTable& operator=(const WindowTable&) = delete;

  // Gives the window a fresh handle (never reused) and enters it.
  HWND Add(const std::shared_ptr<Window>& window);
  // Null when the handle is unknown or the window is dead.
  std::shared_ptr<Window> Find(HWND handle) const;
  void Remove(HWND handle);
  // Removes and returns every window of a thread that is ending.
  std::vector<std::shared_ptr<Window>> RemoveThreadWindows(uint32_t thread_id);
  // Every live window, oldest first.
  std::vector<std::shared_ptr<Window>> Windows() const;

  // 0 when a class of that name (ASCII case ignored) exists. The record's
  // name and menu name pointers are not kept.
  uint16_t RegisterClass(std::u16string_view name, const WNDCLASSEXW& record);
  bool FindClass(std::u16string_view name, WNDPROC* proc) const;
  // The registered record (name and menu name null) and its atom, or 0.
  uint16_t FindClassRecord(std::u16string_view name, WNDCLASSEXW* record) const;

  // Guarded by mutex(); forgotten when that window is destroyed.
  HWND foreground = nullptr;

  // Guards the fields of every Window marked so.
  std::mutex& mutex() const { return mutex_; }

 private:
  struct WindowClass {
    std::u16string folded_name;
    WNDCLASSEXW record;
    uint16_t atom;
  };

  WindowTable();

  mutable std::mutex mutex_;
  std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows_;
  uintptr_t next_handle_;
  std::vector<WindowClass> classes_;
  uint16_t next_atom_;
};

// Fills the state fields of a window that CreateWindowExW is making.
void InitWindowState(Window* window, HWND parent, uint32_t style, uint32_t ex_style, int32_t x, int32_t y,
                     int32_t width, int32_t height, const char16_t* name);
// The live children and owned windows of `window` that belong to the
// calling thread, oldest first.
std::vector<HWND> DependentWindows(HWND window);
// A destroyed window is no longer the foreground window.
void ForgetForeground(HWND window);

}  // namespace win::internal

#endif  // NIMBREL_PLATFORM_USER_WINDOW_TABLE_H_
