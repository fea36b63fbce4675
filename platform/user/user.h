// Windows and message queues, with the Windows behaviour each call keeps.
//
// Every thread that calls into this module gets a message queue of its own on
// first use; it is freed when the thread exits, and with it the thread's
// windows (destroyed without further messages, as the system does when a
// thread ends). A window belongs to the thread that created it: only that
// thread runs its window procedure and may destroy it. Handles are never
// reused, so a destroyed window's handle stays invalid for the process's life.
//
// Cross-thread sends are served only while the receiving thread retrieves
// messages: in GetMessageW, PeekMessageW, PumpMessages, or while it waits in a
// SendMessageW of its own. So two threads that send to each other at the same
// time both complete.
#ifndef NIMBREL_PLATFORM_USER_USER_H_
#define NIMBREL_PLATFORM_USER_USER_H_

#include <cstdint>

#include "platform/system/FaultHook.h"
#include "platform/system/system.h"

namespace win {

struct Window_;
using HWND = Window_*;

// Parent of message-only windows: never shown, reached only by handle.
inline HWND const HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<intptr_t>(-3));

using WNDPROC = intptr_t (*)(HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam);

constexpr uint32_t WM_NULL = 0x0000;
constexpr uint32_t WM_CREATE = 0x0001;
constexpr uint32_t WM_DESTROY = 0x0002;
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_NCCREATE = 0x0081;
constexpr uint32_t WM_NCDESTROY = 0x0082;
constexpr uint32_t WM_USER = 0x0400;
constexpr uint32_t WM_APP = 0x8000;

constexpr uint32_t WS_DISABLED = 0x08000000;

constexpr int32_t GWLP_WNDPROC = -4;
constexpr int32_t GWLP_USERDATA = -21;

constexpr uint32_t PM_NOREMOVE = 0x0000;
constexpr uint32_t PM_REMOVE = 0x0001;
constexpr uint32_t PM_NOYIELD = 0x0002;

constexpr uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr uint32_t ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr uint32_t ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr uint32_t ERROR_INVALID_INDEX = 1413;
constexpr uint32_t ERROR_TIMEOUT = 1460;

struct POINT {
  int32_t x;
  int32_t y;
};

struct MSG {
  HWND hwnd;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
  uint32_t time;  // GetTickCount64 when posted, low 32 bits
  POINT pt;       // always 0, 0: there is no pointer
};

// Handed to the window procedure with WM_NCCREATE and WM_CREATE.
struct CREATESTRUCTW {
  void* lpCreateParams;
  HMODULE hInstance;
  void* hMenu;
  HWND hwndParent;
  int32_t cy;
  int32_t cx;
  int32_t y;
  int32_t x;
  uint32_t style;
  const char16_t* lpszName;
  const char16_t* lpszClass;
  uint32_t dwExStyle;
};

// Icons, cursors, brushes and menus are accepted and ignored: nothing is drawn.
struct WNDCLASSEXW {
  uint32_t cbSize;  // sizeof(WNDCLASSEXW)
  uint32_t style;
  WNDPROC lpfnWndProc;
  int32_t cbClsExtra;
  int32_t cbWndExtra;
  HMODULE hInstance;
  void* hIcon;
  void* hCursor;
  void* hbrBackground;
  const char16_t* lpszMenuName;
  const char16_t* lpszClassName;
  void* hIconSm;
};

// The number for a message name, unique in the process: the same name (ASCII
// case ignored) always gives the same number, from 0xC000 up. 0 with
// ERROR_INVALID_PARAMETER for a null or empty name.
uint32_t RegisterWindowMessageA(const char* name);

// Registers a window class for the process (names compare without regard to
// ASCII case). The class "Static" is predefined; its procedure is
// DefWindowProcW. Returns the class atom; 0 with ERROR_INVALID_PARAMETER for a
// bad record (size, procedure or name missing), ERROR_CLASS_ALREADY_EXISTS for
// a name taken.
uint16_t RegisterClassExW(const WNDCLASSEXW* window_class);

// Creates a window owned by the calling thread. `parent` is null, HWND_MESSAGE
// or a live window; position, size, styles, menu and instance are kept only to
// be handed back in CREATESTRUCTW. The procedure gets WM_NCCREATE (0 fails the
// creation, after WM_NCDESTROY) and WM_CREATE (-1 fails it, after the window
// is destroyed) before the call returns. Null on failure:
// ERROR_CANNOT_FIND_WND_CLASS, ERROR_INVALID_WINDOW_HANDLE for a dead parent,
// or the error of a thread queue that cannot be made.
HWND CreateWindowExW(uint32_t ex_style, const char16_t* class_name, const char16_t* window_name,
                     uint32_t style, int32_t x, int32_t y, int32_t width, int32_t height, HWND parent,
                     void* menu, HMODULE instance, void* param);

// Only the owner thread may destroy a window (else false with
// ERROR_ACCESS_DENIED). The procedure gets WM_DESTROY, then WM_NCDESTROY,
// and the window's children and owned windows are destroyed between the two;
// from then on the handle is invalid. Messages posted to the window and still
// queued are dropped; senders still waiting for it get 0 at once. Properties
// left on the window are forgotten, not freed (their data is the caller's).
bool DestroyWindow(HWND window);

// True while the window exists (also during its WM_DESTROY). Any thread.
bool IsWindow(HWND window);

// GWLP_WNDPROC (the procedure; subclassing), GWLP_USERDATA, GWL_STYLE and
// GWL_EXSTYLE (see Window state below), from any thread. Returns the
// previous value; 0 with ERROR_INVALID_WINDOW_HANDLE or ERROR_INVALID_INDEX
// on failure. A previous value of 0 also returns 0 and
// leaves the last error alone, so callers clear it first to tell the two
// apart. A null procedure makes the window behave as DefWindowProcW.
intptr_t SetWindowLongPtrW(HWND window, int32_t index, intptr_t value);
intptr_t GetWindowLongPtrW(HWND window, int32_t index);

// Named data on a window, from any thread; names compare without regard to
// ASCII case. SetPropA replaces a value of the same name; false with
// ERROR_INVALID_WINDOW_HANDLE or ERROR_INVALID_PARAMETER. GetPropA answers
// null when absent. RemovePropA removes the entry and returns its data (null
// when absent); the data itself is the caller's to free.
bool SetPropA(HWND window, const char* name, void* data);
void* GetPropA(HWND window, const char* name);
void* RemovePropA(HWND window, const char* name);

// Calls `previous` (0 when null); subclass procedures pass on with it.
intptr_t CallWindowProcW(WNDPROC previous, HWND window, uint32_t message, uintptr_t wparam,
                         intptr_t lparam);

// Default handling: WM_NCCREATE answers 1, WM_CLOSE destroys the window,
// WM_SYSCOMMAND with SC_CLOSE (whatever its low four bits) sends the window
// WM_CLOSE, everything else answers 0.
intptr_t DefWindowProcW(HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam);

// Queues the message for the window's owner thread and returns at once. A
// null window posts to the calling thread itself (a thread message). False
// with ERROR_INVALID_WINDOW_HANDLE when the window is gone or its thread has
// ended.
bool PostMessageW(HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam);

// On the owner thread, calls the procedure directly. From another thread,
// queues the message ahead of every posted one and blocks until the owner
// has run it, serving messages sent to the caller meanwhile. 0 with
// ERROR_INVALID_WINDOW_HANDLE when the window is gone; a window destroyed, or
// an owner thread that ends, before the message is served also answers 0.
intptr_t SendMessageW(HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam);

// As SendMessageW, but from another thread it returns at once without a
// result. On the owner thread the procedure runs before the call returns.
bool SendNotifyMessageW(HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam);

// Inside a procedure serving a message sent from another thread: releases the
// waiting sender now with `result` (the procedure's own result is then
// dropped). False when the current message was not sent from another thread.
bool ReplyMessage(intptr_t result);

// Serves sent messages, then waits for a posted message that matches: of
// `window` (null: any window of the thread and thread messages; the handle
// -1: thread messages only) with a number in [min, max] (0, 0: any). WM_QUIT
// is taken whatever the filter, once no matching posted message is left;
// after it, a matching WM_TIMER that is due (SetTimer).
// Returns 1 with a message, 0 with WM_QUIT (its wParam holds the exit code),
// -1 with ERROR_INVALID_WINDOW_HANDLE for a filter window that is not the
// thread's, or with the error of a thread queue that cannot be made.
int32_t GetMessageW(MSG* msg, HWND window, uint32_t min, uint32_t max);

// As GetMessageW without waiting: true when a message (or WM_QUIT) was there.
// PM_REMOVE takes it out; PM_NOREMOVE leaves it (and WM_QUIT) queued.
bool PeekMessageW(MSG* msg, HWND window, uint32_t min, uint32_t max, uint32_t remove);

// Calls the procedure of the message's window, on its owner thread only;
// returns its result. Thread messages (no window) and windows of other threads
// give 0.
intptr_t DispatchMessageW(const MSG* msg);

// There is no keyboard: nothing is ever translated (false).
bool TranslateMessage(const MSG* msg);

// Makes GetMessageW on the calling thread return 0 once the posted messages
// queued before it have been taken.
void PostQuitMessage(int32_t exit_code);

// --- Timers ---

constexpr uint32_t WM_TIMER = 0x0113;

// Only null: a timer's WM_TIMER always goes to its window's procedure.
using TIMERPROC = void (*)(HWND window, uint32_t message, uintptr_t id, uint32_t time);

// A timer of a window of the calling thread: once `elapse_ms` (at least 10,
// as on Windows) has passed, GetMessageW, PeekMessageW and PumpMessages give
// the window WM_TIMER (wParam the id, lParam 0) when no posted message and no
// WM_QUIT is waiting; then the next period starts. WM_TIMER is made when
// retrieved, never queued, so a thread that did not look for a while gets one,
// not many. Setting an id the window already has restarts that timer. The
// window's timers end with it. Answers `id` (1 for an id of 0); 0 with
// ERROR_INVALID_WINDOW_HANDLE for a window that is gone or not the caller's,
// ERROR_INVALID_PARAMETER for a procedure.
uintptr_t SetTimer(HWND window, uintptr_t id, uint32_t elapse_ms, TIMERPROC proc);
// False with ERROR_INVALID_PARAMETER when the window has no such timer.
bool KillTimer(HWND window, uintptr_t id);

// --- Window state ---
//
// Nothing is drawn and there is no screen device, pointer or keyboard. Each
// window keeps in the window table its rectangle, its styles, its text and
// its parent or owner; WS_VISIBLE in its style is its visibility, WS_DISABLED
// its disabled state and WS_MINIMIZE its minimised state, and the calls below
// read and change only these. A window has no frame: its client area is its
// whole rectangle. Any thread may use them; WM_SIZE, which a size change
// sends, goes as SendMessageW does. Keystrokes and system commands are
// messages that a test or the host posts (WM_KEYDOWN with VK_ESCAPE,
// WM_SYSCOMMAND with SC_CLOSE); nothing translates keys.
//
// A window made with WS_CHILD and a parent is that parent's child; a window
// made without WS_CHILD but with a parent is owned by the parent's top-level
// ancestor. DestroyWindow destroys the window's children and owned windows
// of the same thread after its WM_DESTROY and before its WM_NCDESTROY.

constexpr uint32_t WM_SIZE = 0x0005;
constexpr uint32_t WM_SETFOCUS = 0x0007;
constexpr uint32_t WM_ERASEBKGND = 0x0014;
constexpr uint32_t WM_KEYDOWN = 0x0100;
constexpr uint32_t WM_SYSCOMMAND = 0x0112;

constexpr uintptr_t SC_CLOSE = 0xF060;
constexpr uintptr_t VK_ESCAPE = 0x1B;
constexpr uintptr_t SIZE_RESTORED = 0;

constexpr uint32_t WS_POPUP = 0x80000000;
constexpr uint32_t WS_CHILD = 0x40000000;
constexpr uint32_t WS_MINIMIZE = 0x20000000;
constexpr uint32_t WS_VISIBLE = 0x10000000;
constexpr uint32_t WS_CLIPSIBLINGS = 0x04000000;
constexpr uint32_t WS_CLIPCHILDREN = 0x02000000;
constexpr uint32_t WS_CAPTION = 0x00C00000;
constexpr uint32_t WS_SYSMENU = 0x00080000;
constexpr uint32_t WS_THICKFRAME = 0x00040000;
constexpr uint32_t WS_EX_DLGMODALFRAME = 0x00000001;
constexpr uint32_t CS_DBLCLKS = 0x0008;

constexpr int32_t GWL_STYLE = -16;
constexpr int32_t GWL_EXSTYLE = -20;

struct RECT {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

// Calls `proc` for each window until it answers false; then answers false.
using WNDENUMPROC = bool (*)(HWND window, intptr_t lparam);

// The top-level windows of this process (message-only windows are not
// among them), newest first: a new window goes on top, and nothing here
// reorders them. The windows are those that existed at the call; one
// destroyed meanwhile is skipped. Windows of other processes are never seen.
bool EnumWindows(WNDENUMPROC proc, intptr_t lparam);
// Every descendant of `parent`, oldest first, each followed by its own
// descendants. False with ERROR_INVALID_WINDOW_HANDLE for a dead parent.
bool EnumChildWindows(HWND parent, WNDENUMPROC proc, intptr_t lparam);

constexpr uint32_t GW_OWNER = 4;
// GW_OWNER: the window's owner, or null (last error 0) when it has none.
// Null with ERROR_INVALID_WINDOW_HANDLE for a dead window, with
// ERROR_INVALID_PARAMETER for another command.
HWND GetWindow(HWND window, uint32_t command);

// The record a class was registered with, its name pointer set to
// `class_name` and the menu name null. Classes are process-wide here, so
// `instance` is not compared. False with ERROR_CLASS_DOES_NOT_EXIST.
constexpr uint32_t ERROR_CLASS_DOES_NOT_EXIST = 1411;
bool GetClassInfoExW(HMODULE instance, const char16_t* class_name, WNDCLASSEXW* out);

constexpr uint32_t SWP_NOSIZE = 0x0001;
constexpr uint32_t SWP_NOMOVE = 0x0002;
constexpr uint32_t SWP_NOZORDER = 0x0004;
constexpr uint32_t SWP_NOREDRAW = 0x0008;
constexpr uint32_t SWP_NOACTIVATE = 0x0010;
constexpr uint32_t SWP_SHOWWINDOW = 0x0040;
constexpr uint32_t SWP_HIDEWINDOW = 0x0080;
constexpr uint32_t SWP_NOOWNERZORDER = 0x0200;

// Moves and sizes the window (x, y in its parent's client coordinates for a
// child) unless SWP_NOMOVE / SWP_NOSIZE; SWP_SHOWWINDOW and SWP_HIDEWINDOW
// set and clear WS_VISIBLE. `insert_after` and the order, activation and
// redraw flags are accepted and change nothing. A new size sends WM_SIZE
// (SIZE_RESTORED, width in the low and height in the high 16 bits of
// lParam). False with ERROR_INVALID_WINDOW_HANDLE.
bool SetWindowPos(HWND window, HWND insert_after, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t flags);
// SetWindowPos without the order; `repaint` changes nothing.
bool MoveWindow(HWND window, int32_t x, int32_t y, int32_t width, int32_t height, bool repaint);

// SW_SHOWNORMAL (1) is declared with ShellExecuteA in platform/shell.
constexpr int32_t SW_HIDE = 0;
constexpr int32_t SW_SHOWMINIMIZED = 2;
constexpr int32_t SW_SHOW = 5;
constexpr int32_t SW_MINIMIZE = 6;
constexpr int32_t SW_RESTORE = 9;

// SW_HIDE clears WS_VISIBLE; SW_SHOW sets it; SW_SHOWMINIMIZED and
// SW_MINIMIZE set it and WS_MINIMIZE; SW_SHOWNORMAL (1) and SW_RESTORE set it
// and clear WS_MINIMIZE. Answers whether the window was visible before (false
// also for a dead window, with ERROR_INVALID_WINDOW_HANDLE, or another
// command, with ERROR_INVALID_PARAMETER).
bool ShowWindow(HWND window, int32_t command);

// Sets or clears WS_DISABLED. Answers whether the window was disabled
// before (false also for a dead window, with ERROR_INVALID_WINDOW_HANDLE).
bool EnableWindow(HWND window, bool enable);
bool IsWindowEnabled(HWND window);

// There is nothing to paint: true for a live window.
bool UpdateWindow(HWND window);

// Records the window as the process's foreground window (there is no focus
// or activation to move); the record ends with the window. False with
// ERROR_INVALID_WINDOW_HANDLE.
bool SetForegroundWindow(HWND window);
HWND GetForegroundWindow();

// In screen coordinates. False with ERROR_INVALID_WINDOW_HANDLE (or
// ERROR_INVALID_PARAMETER for a null `rect`).
bool GetWindowRect(HWND window, RECT* rect);
// (0, 0, width, height).
bool GetClientRect(HWND window, RECT* rect);

// WS_MINIMIZE is set.
bool IsIconic(HWND window);
// WS_VISIBLE is set on the window and on every parent up to its top-level
// window.
bool IsWindowVisible(HWND window);

// The window's text, UTF-8 in and out (code page 0 is UTF-8 here); no
// message is sent. A null text empties it. GetWindowTextA copies at most
// size - 1 bytes (never cutting a character) and a NUL, and answers the
// bytes copied; 0 for a dead window, with ERROR_INVALID_WINDOW_HANDLE.
bool SetWindowTextA(HWND window, const char* text);
int32_t GetWindowTextA(HWND window, char* buffer, int32_t size);

// The one screen of the headless desktop: its work area is the whole
// screen, (0, 0, kScreenWidth, kScreenHeight).
constexpr int32_t kScreenWidth = 1920;
constexpr int32_t kScreenHeight = 1080;
constexpr uint32_t SPI_GETWORKAREA = 0x0030;
// SPI_GETWORKAREA into the RECT at `pv`; any other action fails with
// ERROR_INVALID_PARAMETER.
bool SystemParametersInfoW(uint32_t action, uint32_t param, void* pv, uint32_t win_ini);

// For hosts: retrieves and dispatches the calling thread's messages until
// `timeout_ms` has passed (0xFFFFFFFF: no time-out) or WM_QUIT is taken, and
// says which (never kDispatched). Always makes one pass over what is
// waiting, so 0 handles pending sent messages and one posted message. A
// thread queue that cannot be made answers kTimedOut at once, with the error
// set.
enum class PumpResult { kTimedOut, kQuit, kDispatched };
PumpResult PumpMessages(uint32_t timeout_ms);

// For hosts that wait for a callback: as PumpMessages, but it also returns,
// with kDispatched, after the first pass that took a message (served the
// sent ones waiting, or dispatched one posted message or WM_TIMER). The
// caller checks what it waits for and pumps again. This is the loop a
// Windows host keeps with MsgWaitForMultipleObjectsEx (QS_ALLINPUT,
// MWMO_INPUTAVAILABLE) and a PeekMessageW and DispatchMessageW pass: the
// wait ends when input arrives, not when the time-out has passed.
PumpResult PumpUntilDispatched(uint32_t timeout_ms);

// Finds a top-level window (owned or not; child and message-only windows
// are never found) by class and title, both compared without regard to
// ASCII case; null matches any. The calling process's own windows come
// first, with their titles as they are now. Then the windows other
// processes of this user announced, with the titles they were made with: a
// process that creates a top-level window leaves a note of it in the user's
// private runtime folder ("<runtime folder>/windows", 0700 and the user's
// own, as the pipe folder; notes 0600) and takes it back when the window is
// destroyed, its thread ends or the process exits. Such a window counts
// only while the announcing process is alive, runs as this user and is the
// very process that announced it (its start time is on the note, so a
// reused process id never matches); notes of ended processes are removed on
// the way. A folder or note that is not the user's own, or that others may
// read or write, is never trusted. Null with ERROR_FILE_NOT_FOUND when none
// matches.
HWND FindWindowW(const char16_t* class_name, const char16_t* window_name);

// The thread that created the window (0 on failure) and, when `process_id`
// is not null, its process. Works for this process's windows and for those
// FindWindowW found in another process while that process still runs; 0
// with ERROR_INVALID_WINDOW_HANDLE otherwise.
uint32_t GetWindowThreadProcessId(HWND window, uint32_t* process_id);

// Ends the task that owns a window another process announced: the process
// is checked once more (alive, this user's, the announcer) and asked to end
// (SIGTERM); when it is still there after a short grace (1 s) and `force`
// is true, it is killed (SIGKILL). Returns once it has ended. A window of
// the calling process only gets WM_CLOSE posted and the process goes on.
// `shutdown` is accepted for its shape. False with
// ERROR_INVALID_WINDOW_HANDLE for a handle that is no window or whose
// process has ended, ERROR_ACCESS_DENIED for a process that is no longer
// the announcer, ERROR_TIMEOUT (1460) when it did not end (in the grace
// without `force`; 10 s after the kill with it).
bool EndTask(HWND window, bool shutdown, bool force);

namespace testing {
// Asked as "CreateWindowExW" at the start of that call, and as
// "CreateMessageQueue" when a thread's first call that needs a message
// queue makes it (Windows makes it implicitly; here its wake-up channel can
// fail). A queue that fails is not made, so the call that needed it fails
// too; a thread that already has its queue is not affected.
void SetUserFaultHook(FaultHook hook);
}  // namespace testing

}  // namespace win

#endif  // NIMBREL_PLATFORM_USER_USER_H_
