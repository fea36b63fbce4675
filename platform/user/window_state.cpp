// The window state calls of user.h: what each window keeps in the window
// table, read and changed under the table's mutex. Messages a change sends
// go out after the mutex is let go.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/text/utf.h"
#include "platform/user/user.h"
#include "platform/user/window_table.h"

namespace win {
namespace {

using internal::Window;
using internal::WindowTable;

// Out-of-range values stop at the int32_t limits instead of wrapping. With x 2147483600 and width
// 100 the sum is 2147483700, and the right edge becomes 2147483647. Callers must widen to int64_t
// before they add or subtract, or the overflow happens before this sees it.
int32_t Saturate(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// SW_SHOWNORMAL, which platform/shell declares.
constexpr int32_t kShowNormal = 1;

// A real window handle: neither null nor HWND_MESSAGE.
bool IsHandle(HWND w) { return w != nullptr && w != HWND_MESSAGE; }

// The returned pointer keeps the record in memory while the caller uses it, even if the window is
// destroyed meanwhile. Callers here take the table's mutex only after this returns.
std::shared_ptr<Window> Live(HWND window) {
  std::shared_ptr<Window> w = WindowTable::Instance().Find(window);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

// Runs `edit` on the window's fields under the table's mutex; false (with
// the error set) for a dead window.
template <typename Edit>
bool WithState(HWND window, Edit edit) {
  // Declared before the lock, so the mutex is released before this reference is dropped. The mutex
  // is not recursive: `edit` must only touch fields, and must not call anything that locks the
  // table or sends a message.
  std::shared_ptr<Window> w = Live(window);
  if (!w) return false;
  std::lock_guard<std::mutex> lock(WindowTable::Instance().mutex());
  edit(*w);
  return true;
}

// A dead window gives 0, the same as a live one with no style bits, so callers check IsWindow
// first. Without that check IsWindowEnabled would answer true for a dead window.
uint32_t StyleOf(HWND window) {
  uint32_t style = 0;
  WithState(window, [&](Window& w) { style = w.style; });
  return style;
}

// The window's parent when it is a child, else null.
HWND ParentOf(const Window& w) { return (w.style & WS_CHILD) != 0 && IsHandle(w.parent) ? w.parent : nullptr; }

// Must run without the table's mutex, since the callback may call any function of this module. It
// walks a list of handles taken beforehand, so windows created or destroyed by a callback do not
// disturb the loop. An empty list answers true.
bool Enumerate(const std::vector<HWND>& windows, WNDENUMPROC proc, intptr_t lparam) {
  for (HWND h : windows) {
    if (!IsWindow(h)) continue;  // destroyed by an earlier callback
    if (!proc(h, lparam)) return false;
  }
  return true;
}

// Depth first: each child is followed by its own subtree before the next sibling, and siblings
// keep the order of `all`. If A has children B and C, and B has child D, the result for A is B, D,
// C. The caller holds the mutex, because ParentOf reads fields that other threads may change.
void AppendDescendants(const std::vector<std::shared_ptr<Window>>& all, HWND parent, std::vector<HWND>* out) {
  for (const auto& w : all) {
    if (ParentOf(*w) != parent) continue;
    out->push_back(w->handle);
    AppendDescendants(all, w->handle, out);
  }
}

}  // namespace

namespace internal {

// Must be called without the table's mutex, which the owner search below takes itself. At most one
// of `parent` and `owner_window` ends up set, and EnumWindows relies on it: a null `parent` is
// what marks a top-level window.
void InitWindowState(Window* window, HWND parent, uint32_t style, uint32_t ex_style, int32_t x, int32_t y,
                     int32_t width, int32_t height, const char16_t* name) {
  window->style = style;
  window->ex_style = ex_style;
  // Negative sizes count as 0, so right is never less than left, nor bottom less than top.
  window->rect = RECT{x, y, Saturate(int64_t{x} + std::max(width, 0)), Saturate(int64_t{y} + std::max(height, 0))};
  window->text = name != nullptr ? nimbrel::text::Utf16ToUtf8(name) : std::string();
  if (parent == HWND_MESSAGE || (parent != nullptr && (style & WS_CHILD) != 0)) {
    window->parent = parent;
    return;
  }
  // An owner is always a top-level window: the parent's top-level ancestor.
  HWND owner = parent;
  // Climbs while the current window is a child. For a window created with a button as parent,
  // where the button sits in a panel and the panel in a frame, the owner becomes the frame. The
  // lock lasts for one step and is released before the next Find.
  while (owner != nullptr) {
    std::shared_ptr<Window> p = WindowTable::Instance().Find(owner);
    if (!p) break;
    std::lock_guard<std::mutex> lock(WindowTable::Instance().mutex());
    HWND up = ParentOf(*p);
    if (up == nullptr) break;
    owner = up;
  }
  window->owner_window = owner;
}

// Lists direct children and owned windows only, not their own dependents. Windows already being
// destroyed are left out, so a nested destruction does not pick them up again. It compares the
// stored `parent` rather than using ParentOf, so a later change to WS_CHILD does not hide a
// dependent.
std::vector<HWND> DependentWindows(HWND window) {
  std::vector<HWND> out;
  const uint32_t me = GetCurrentThreadId();
  const auto all = WindowTable::Instance().Windows();
  std::lock_guard<std::mutex> lock(WindowTable::Instance().mutex());
  for (const auto& w : all) {
    if (w->owner_thread == me && !w->destroying && (w->parent == window || w->owner_window == window)) {
      out.push_back(w->handle);
    }
  }
  return out;
}

void ForgetForeground(HWND window) {
  WindowTable& table = WindowTable::Instance();
  std::lock_guard<std::mutex> lock(table.mutex());
  // Compared under the mutex, so a different window that has become foreground since then keeps
  // its place.
  if (table.foreground == window) table.foreground = nullptr;
}

}  // namespace internal

bool EnumWindows(WNDENUMPROC proc, intptr_t lparam) {
  if (proc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::vector<HWND> top;
  {
    const auto all = WindowTable::Instance().Windows();
    std::lock_guard<std::mutex> lock(WindowTable::Instance().mutex());
    // Walked backwards to give the newest first. Owned windows have a null `parent` and are
    // included; children and message-only windows have one set and are not. The inner block
    // releases the mutex before the callbacks run.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if ((*it)->parent == nullptr) top.push_back((*it)->handle);
    }
  }
  return Enumerate(top, proc, lparam);
}

bool EnumChildWindows(HWND parent, WNDENUMPROC proc, intptr_t lparam) {
  if (proc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!Live(parent)) return false;
  std::vector<HWND> descendants;
  {
    const auto all = WindowTable::Instance().Windows();
    std::lock_guard<std::mutex> lock(WindowTable::Instance().mutex());
    AppendDescendants(all, parent, &descendants);
  }
  return Enumerate(descendants, proc, lparam);
}

HWND GetWindow(HWND window, uint32_t command) {
  if (command != GW_OWNER) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HWND owner = nullptr;
  if (!WithState(window, [&](Window& w) { owner = w.owner_window; })) return nullptr;
  // Clears the error so that a caller can tell "no owner" from a failed call, as both return null.
  if (owner == nullptr) SetLastError(0);
  return owner;
}

bool GetClassInfoExW(HMODULE, const char16_t* class_name, WNDCLASSEXW* out) {
  if (class_name == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  WNDCLASSEXW record;
  // Looked up into a local record, so `out` is left untouched when the class is not found.
  if (WindowTable::Instance().FindClassRecord(class_name, &record) == 0) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return false;
  }
  *out = record;
  out->cbSize = sizeof(WNDCLASSEXW);
  // This is the caller's own string, so the pointer in the record is good only as long as that
  // string is.
  out->lpszClassName = class_name;
  return true;
}

bool SetWindowPos(HWND window, HWND, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t flags) {
  bool resized = false;
  int32_t width = 0, height = 0;
  const bool ok = WithState(window, [&](Window& w) {
    RECT r = w.rect;
    // Taken in 64 bits because a rectangle can span nearly the whole int32_t range on both sides
    // of 0, and its width would then not fit in 32 bits.
    const int64_t old_width = int64_t{r.right} - r.left, old_height = int64_t{r.bottom} - r.top;
    // The move comes first and carries the old size along: (10, 10, 110, 60) moved to (50, 20)
    // becomes (50, 20, 150, 70). The sizing step then measures from the new corner.
    if ((flags & SWP_NOMOVE) == 0) r = RECT{x, y, Saturate(x + old_width), Saturate(y + old_height)};
    if ((flags & SWP_NOSIZE) == 0) {
      r.right = Saturate(int64_t{r.left} + std::max(cx, 0));
      r.bottom = Saturate(int64_t{r.top} + std::max(cy, 0));
    }
    // Measured from the final rectangle rather than from cx and cy, because saturation at the edge
    // of the range can shrink it. WM_SIZE thus reports the size actually stored, and is sent only
    // if that differs from the old one.
    width = Saturate(int64_t{r.right} - r.left);
    height = Saturate(int64_t{r.bottom} - r.top);
    resized = width != old_width || height != old_height;
    w.rect = r;
    // When both flags are given, showing wins.
    if ((flags & SWP_SHOWWINDOW) != 0) {
      w.style |= WS_VISIBLE;
    } else if ((flags & SWP_HIDEWINDOW) != 0) {
      w.style &= ~WS_VISIBLE;
    }
  });
  if (!ok) return false;
  // Sent after WithState has released the mutex, since the window procedure may call back into
  // these functions. If another thread owns the window, this blocks until that thread has handled
  // the message.
  if (resized) {
    // A size of 800 by 600 packs as 0x02580320. Each dimension keeps only its low 16 bits.
    const uint32_t size = (static_cast<uint32_t>(height) & 0xFFFFu) << 16 | (static_cast<uint32_t>(width) & 0xFFFFu);
    SendMessageW(window, WM_SIZE, SIZE_RESTORED, static_cast<intptr_t>(size));
  }
  return true;
}

bool MoveWindow(HWND window, int32_t x, int32_t y, int32_t width, int32_t height, bool repaint) {
  return SetWindowPos(window, nullptr, x, y, width, height,
                      SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

bool ShowWindow(HWND window, int32_t command) {
  // Unknown commands are refused before the edit, which would otherwise treat anything but SW_HIDE
  // as a request to show.
  if (command != SW_HIDE && command != kShowNormal && command != SW_SHOWMINIMIZED && command != SW_SHOW &&
      command != SW_MINIMIZE && command != SW_RESTORE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  bool was_visible = false;
  WithState(window, [&](Window& w) {
    was_visible = (w.style & WS_VISIBLE) != 0;
    if (command == SW_HIDE) {
      w.style &= ~WS_VISIBLE;
      return;
    }
    w.style |= WS_VISIBLE;
    // SW_SHOW matches neither line and SW_HIDE has already returned, so both leave WS_MINIMIZE
    // alone: a window minimised, hidden and then shown is still minimised.
    if (command == SW_SHOWMINIMIZED || command == SW_MINIMIZE) w.style |= WS_MINIMIZE;
    if (command == kShowNormal || command == SW_RESTORE) w.style &= ~WS_MINIMIZE;
  });
  return was_visible;
}

bool EnableWindow(HWND window, bool enable) {
  bool was_disabled = false;
  WithState(window, [&](Window& w) {
    was_disabled = (w.style & WS_DISABLED) != 0;
    w.style = enable ? w.style & ~WS_DISABLED : w.style | WS_DISABLED;
  });
  return was_disabled;
}

bool IsWindowEnabled(HWND window) { return IsWindow(window) && (StyleOf(window) & WS_DISABLED) == 0; }

bool UpdateWindow(HWND window) { return Live(window) != nullptr; }

bool SetForegroundWindow(HWND window) {
  if (!Live(window)) return false;
  WindowTable& table = WindowTable::Instance();
  std::lock_guard<std::mutex> lock(table.mutex());
  table.foreground = window;
  return true;
}

HWND GetForegroundWindow() {
  WindowTable& table = WindowTable::Instance();
  HWND w;
  {
    std::lock_guard<std::mutex> lock(table.mutex());
    w = table.foreground;
  }
  // Checked again because the window may have ended between the liveness check and the store in
  // SetForegroundWindow, or just after the handle was read here.
  return IsWindow(w) ? w : nullptr;
}

bool GetWindowRect(HWND window, RECT* rect) {
  if (rect == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  RECT r{};
  HWND parent = nullptr;
  // Works on local copies, so `rect` is written only on success and the mutex is held for one
  // window at a time.
  if (!WithState(window, [&](Window& w) {
        r = w.rect;
        parent = ParentOf(w);
      })) {
    return false;
  }
  // A child's rectangle is relative to its parent's client area, which here
  // starts at the parent's own corner.
  while (parent != nullptr) {
    RECT p{};
    HWND up = nullptr;
    if (!WithState(parent, [&](Window& w) {
          p = w.rect;
          up = ParentOf(w);
        })) {
      break;
    }
    // Both corners shift by the parent's left and top, which keeps the size: a child at (10, 10,
    // 60, 40) in a parent whose corner is (100, 200) becomes (110, 210, 160, 240). Each further
    // parent adds its own corner in the same way.
    r = RECT{Saturate(int64_t{r.left} + p.left), Saturate(int64_t{r.top} + p.top),
             Saturate(int64_t{r.right} + p.left), Saturate(int64_t{r.bottom} + p.top)};
    parent = up;
  }
  *rect = r;
  return true;
}

bool GetClientRect(HWND window, RECT* rect) {
  if (rect == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return WithState(window, [&](Window& w) {
    *rect = RECT{0, 0, Saturate(int64_t{w.rect.right} - w.rect.left), Saturate(int64_t{w.rect.bottom} - w.rect.top)};
  });
}

bool IsIconic(HWND window) { return IsWindow(window) && (StyleOf(window) & WS_MINIMIZE) != 0; }

bool IsWindowVisible(HWND window) {
  while (window != nullptr) {
    bool visible = false;
    HWND parent = nullptr;
    if (!WithState(window, [&](Window& w) {
          visible = (w.style & WS_VISIBLE) != 0;
          parent = ParentOf(w);
        })) {
      return false;
    }
    // One hidden ancestor is enough, so hiding a parent hides its children without changing their
    // own WS_VISIBLE bits.
    if (!visible) return false;
    window = parent;
  }
  return true;
}

bool SetWindowTextA(HWND window, const char* text) {
  // The null test is needed because a std::string must not be assigned from a null pointer.
  return WithState(window, [&](Window& w) { w.text = text != nullptr ? text : ""; });
}

int32_t GetWindowTextA(HWND window, char* buffer, int32_t size) {
  std::string text;
  if (!WithState(window, [&](Window& w) { text = w.text; })) return 0;
  if (buffer == nullptr || size <= 0) return 0;
  // `size` is at least 1 here, so the subtraction cannot wrap, and a size of 1 yields just the
  // NUL. If the cut falls on a continuation byte, it moves back to the start of that character:
  // for the bytes 61 C3 A9 and size 3, n goes from 2 to 1 and only "a" is copied. Text that fits
  // whole is not trimmed.
  size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
  // Never end inside a UTF-8 sequence.
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int32_t>(n);
}

bool SystemParametersInfoW(uint32_t action, uint32_t, void* pv, uint32_t) {
  if (action != SPI_GETWORKAREA || pv == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *static_cast<RECT*>(pv) = RECT{0, 0, kScreenWidth, kScreenHeight};
  return true;
}

}  // namespace win
