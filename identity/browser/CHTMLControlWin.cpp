/*
 * Hosts a browser in a top-level window and runs a message loop until that window is done. Create
 * makes the frame and the browser host, Navigate loads a page, and DoModal loops while running_ is
 * set; a close, the window's destruction or the deadline timer clears it. The window procedure
 * finds its object through a window property. DoModal must run on the thread that called Create,
 * because a window's messages reach its creating thread alone. Reset must come between two runs of
 * the same object.
 */
#include "identity/browser/CHTMLControlWin.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "identity/browser/CHtmlHost.h"
#include "platform/loader/loader.h"
#include "platform/text/utf.h"
#include "runtime/settings/RegistrySettings.h"

const char16_t kBrowserWindowTimeoutValue[] = u"iBrowserWindowTimeout";

namespace {

constexpr char16_t kRootClass[] = u"HTMLROOTWINDOW";
constexpr char kObjectProperty[] = "CHTMLControlWin";
constexpr uint32_t kStyle = win::WS_POPUP | win::WS_CLIPSIBLINGS | win::WS_CLIPCHILDREN | win::WS_CAPTION |
                            win::WS_SYSMENU;  // 0x86C80000
// Hide and show again without moving, sizing or activating.
constexpr uint32_t kKeepPlace =
    win::SWP_NOSIZE | win::SWP_NOMOVE | win::SWP_NOZORDER | win::SWP_NOACTIVATE | win::SWP_NOOWNERZORDER;
constexpr uintptr_t kDeadlineTimer = 0x4E42;

// A missing value and a stored 0 both take the default, so 0 does not switch the deadline off.
uint32_t DeadlineMs() {
  uint32_t ms = 0;
  if (ReadRegistryDword(u"Kelm", kBrowserWindowTimeoutValue, ms) == 0 || ms == 0) {
    ms = kDefaultBrowserWindowTimeoutMs;
  }
  return ms;
}

// Answering true keeps the enumeration going to the next window.
bool CloseDescendant(win::HWND window, intptr_t) {
  win::SendMessageW(window, win::WM_CLOSE, 0, 0);
  return true;
}

// Looks for a visible window without an owner that is neither child nor popup. Answering false
// stops the enumeration at the first match, which is left in the HWND that `found` points to.
bool FirstOwnerCandidate(win::HWND window, intptr_t found) {
  // Every window listed belongs to this process.
  const auto style = static_cast<uint32_t>(win::GetWindowLongPtrW(window, win::GWL_STYLE));
  if (!win::IsWindowVisible(window) || win::GetWindow(window, win::GW_OWNER) != nullptr ||
      (style & (win::WS_CHILD | win::WS_POPUP)) != 0) {
    return true;
  }
  *reinterpret_cast<win::HWND*>(found) = window;
  return false;
}

}  // namespace

CHTMLControlWin::CHTMLControlWin() = default;

CHTMLControlWin::~CHTMLControlWin() {
  DestroyOpenWindow();
  host_.reset();
}

// With the property gone, WM_DESTROY finds no object and leaves running_ alone, so OnDeadline has
// to clear it itself. window_ keeps its old value; Reset is what nulls it.
void CHTMLControlWin::DestroyOpenWindow() {
  if (window_ == nullptr || !win::IsWindow(window_)) return;
  // Its procedure must not reach this object any more, whatever comes.
  win::RemovePropA(window_, kObjectProperty);
  win::DestroyWindow(window_);
}

uint16_t CHTMLControlWin::Create(const win::RECT* rect, int16_t resizable, uint16_t visible) {
  if (rect == nullptr) return 0;
  visible_ = visible;
  const win::HMODULE module = win::GetModuleHandleW(nullptr);
  {
    // Lookup and registration share one lock: otherwise two threads could both find the class
    // missing, and the second registration would fail its Create.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    win::WNDCLASSEXW wc{};
    if (!win::GetClassInfoExW(module, kRootClass, &wc)) {
      wc.cbSize = sizeof wc;
      wc.style = win::CS_DBLCLKS;
      wc.lpfnWndProc = &HtmlRootWindowProc;
      wc.hInstance = module;
      wc.lpszClassName = kRootClass;
      if (win::RegisterClassExW(&wc) == 0) return 0;
    }
  }
  owner_ = FindOwnerWindow();
  window_ = win::CreateWindowExW(win::WS_EX_DLGMODALFRAME, kRootClass, nullptr,
                                 kStyle | (resizable != 0 ? win::WS_THICKFRAME : 0), rect->left, rect->top,
                                 rect->right - rect->left, rect->bottom - rect->top, owner_, nullptr, module, nullptr);
  if (window_ == nullptr) return 0;
  // Messages sent during CreateWindowExW arrive before this line, so the window procedure must
  // cope with a null object.
  win::SetPropA(window_, kObjectProperty, this);
  win::RECT client{};
  win::GetClientRect(window_, &client);
  host_ = std::make_unique<CHtmlHost>(this);
  if (host_->Create(window_, client) != nullptr && host_->browser() != nullptr) return 1;
  // Nothing half made is left for the next run to stumble on.
  DestroyOpenWindow();
  host_.reset();
  return 0;
}

// Moves the browser's window inside the frame, not the frame itself.
int32_t CHTMLControlWin::Move(const win::RECT* rect) {
  if (rect == nullptr) return 0;
  // This bottom value is handed back as the answer and moves nothing, even without a browser.
  if (rect->bottom == 0x7FFFFFFF) return 0x7FFFFFFF;
  if (!host_ || host_->window() == nullptr) return 0;
  return win::MoveWindow(host_->window(), rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
                         true)
             ? 1
             : 0;
}

void CHTMLControlWin::Navigate(const char* url) {
  win::IWebBrowser2* browser = GetWebBrowser();
  if (browser == nullptr || url == nullptr) return;
  // The window is hidden while the navigation starts and comes back only if Create was asked for a
  // visible one.
  win::SetWindowPos(window_, nullptr, 0, 0, 0, 0, kKeepPlace | win::SWP_HIDEWINDOW);
  browser->Navigate2(nimbrel::text::Utf8ToUtf16(url).c_str());
  if (visible_ != 0) win::SetWindowPos(window_, nullptr, 0, 0, 0, 0, kKeepPlace | win::SWP_SHOWWINDOW);
}

int32_t CHTMLControlWin::CenterWindow() {
  win::RECT mine{};
  if (window_ == nullptr || !win::GetWindowRect(window_, &mine)) return 0;
  win::RECT work{0, 0, win::kScreenWidth, win::kScreenHeight};
  win::SystemParametersInfoW(win::SPI_GETWORKAREA, 0, &work, 0);
  win::RECT reference = work;
  // A hidden or minimised owner gives no useful position, so the work area stays the reference.
  if (owner_ != nullptr && win::IsWindowVisible(owner_) && !win::IsIconic(owner_)) {
    win::GetWindowRect(owner_, &reference);
  }
  // Computed in 64 bits so that extreme coordinates cannot overflow. For an owner from 100 to 900
  // and a window 400 wide, left is 100 + (800 - 400) / 2 = 300.
  const int64_t width = int64_t{mine.right} - mine.left, height = int64_t{mine.bottom} - mine.top;
  int64_t left = reference.left + ((int64_t{reference.right} - reference.left) - width) / 2;
  int64_t top = reference.top + ((int64_t{reference.bottom} - reference.top) - height) / 2;
  // The one screen's work area is also that of the nearest monitor.
  if (left + width > work.right) left = work.right - width;
  if (top + height > work.bottom) top = work.bottom - height;
  // The left and top limits come last, so a window larger than the work area keeps its top left
  // corner in view.
  left = std::max<int64_t>(left, work.left);
  top = std::max<int64_t>(top, work.top);
  return win::SetWindowPos(window_, nullptr, static_cast<int32_t>(left), static_cast<int32_t>(top), 0, 0,
                           win::SWP_NOSIZE | win::SWP_NOZORDER)
             ? 1
             : 0;
}

uint32_t CHTMLControlWin::DoModal(uint8_t activate) {
  // Without a window nothing could ever end the loop.
  if (!win::IsWindow(window_)) return result_;
  if (activate != 0) {
    // Disabling the owner is what makes the window modal; it is enabled again after the loop.
    if (owner_ != nullptr) win::EnableWindow(owner_, false);
    if (visible_ != 0) win::ShowWindow(window_, win::SW_SHOW);
    win::UpdateWindow(window_);
    // Sent by hand so that the window procedure fits the browser to the client area before the
    // loop starts.
    win::SendMessageW(window_, win::WM_SIZE, 0, 0);
    win::SendMessageW(window_, win::WM_SETFOCUS, 0, 0);
    win::SetForegroundWindow(window_);
  }
  // Set whether or not `activate` is given, so a hidden run has a deadline too.
  win::SetTimer(window_, kDeadlineTimer, DeadlineMs(), nullptr);
  win::MSG msg;
  while (running_ != 0) {
    // 0 is WM_QUIT, which ends the loop and is not posted again; -1 an error.
    if (win::GetMessageW(&msg, nullptr, 0, 0) <= 0) break;
    // The loop takes messages for the thread's other windows as well, which is how the owner's
    // close command is seen here. The system uses the low four bits of wParam itself, so they are
    // masked off.
    if (owner_ != nullptr && msg.hwnd == owner_ && msg.message == win::WM_SYSCOMMAND &&
        (msg.wParam & 0xFFF0) == win::SC_CLOSE && visible_ == 0) {
      // The owner goes away before the page said it was done: not a success.
      EndDialog(1);
    }
    win::TranslateMessage(&msg);
    win::DispatchMessageW(&msg);
  }
  // By now the window has usually been destroyed, and its timer with it.
  if (win::IsWindow(window_)) win::KillTimer(window_, kDeadlineTimer);
  if (owner_ != nullptr) {
    win::EnableWindow(owner_, true);
    win::SetForegroundWindow(owner_);
  }
  return result_;
}

// The close is posted, so this returns before the window goes, and the close callback can still
// refuse it; result_ keeps the code either way.
int32_t CHTMLControlWin::EndDialog(uint32_t code) {
  result_ = code;
  return win::PostMessageW(window_, win::WM_CLOSE, 0, 0) ? 1 : 0;
}

void CHTMLControlWin::Reset() {
  DestroyOpenWindow();
  window_ = nullptr;
  owner_ = nullptr;
  host_.reset();
  // Left at 0, the next DoModal would skip its loop. A result_ of 1 means that a window closed
  // without EndDialog does not count as a success.
  running_ = 1;
  result_ = 1;
}

void CHTMLControlWin::SetTitle(const char* title) {
  if (window_ != nullptr && title != nullptr) win::SetWindowTextA(window_, title);
}

win::IWebBrowser2* CHTMLControlWin::GetWebBrowser() { return host_ ? host_->browser() : nullptr; }

// Destroys the window directly instead of sending WM_CLOSE, so the close callback is not asked and
// cannot hold it open.
void CHTMLControlWin::OnDeadline() {
  result_ = 1;
  running_ = 0;
  DestroyOpenWindow();
}

win::HWND CHTMLControlWin::FindOwnerWindow() {
  win::HWND found = nullptr;
  win::EnumWindows(&FirstOwnerCandidate, reinterpret_cast<intptr_t>(&found));
  return found;
}

intptr_t CHTMLControlWin::HtmlRootWindowProc(win::HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  auto* self = static_cast<CHTMLControlWin*>(win::GetPropA(window, kObjectProperty));
  switch (message) {
    case win::WM_SIZE:
      if (self != nullptr && self->host_ && self->host_->window() != nullptr) {
        win::RECT client{};
        win::GetClientRect(window, &client);
        win::MoveWindow(self->host_->window(), 0, 0, client.right, client.bottom, true);
      }
      break;
    case win::WM_CLOSE:
      if (self != nullptr) {
        // A refusal returns before running_ changes, so both window and loop carry on. Otherwise
        // the message goes on to DefWindowProcW, which destroys the window.
        if (self->close_ != nullptr && self->close_(self->context_) == 0) return 0;
        self->running_ = 0;
        win::EnumChildWindows(window, &CloseDescendant, 0);
      }
      break;
    case win::WM_KEYDOWN:
      // Escape goes through WM_CLOSE, so the close callback has its say here too.
      if (wparam == win::VK_ESCAPE) win::SendMessageW(window, win::WM_CLOSE, 0, 0);
      break;
    case win::WM_TIMER:
      if (self != nullptr && wparam == kDeadlineTimer) {
        self->OnDeadline();
        // OnDeadline has destroyed the window, so the message must not go on to DefWindowProcW.
        return 0;
      }
      break;
    case win::WM_DESTROY:
      // However the window goes (its owner may take it along), the loop ends.
      if (self != nullptr) self->running_ = 0;
      break;
    case win::WM_NCDESTROY:
      // Covers a window that went without DestroyOpenWindow; properties have to be removed before
      // the handle dies.
      win::RemovePropA(window, kObjectProperty);
      break;
    default:
      break;
  }
  return win::DefWindowProcW(window, message, wparam, lparam);
}
