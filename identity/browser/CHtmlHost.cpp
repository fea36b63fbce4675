/*
 * Holds the browser in a child window placed over a given rectangle, with an ActiveX window inside
 * it. Create hands its object to CreateWindowExW, WindowProc stores that pointer in the window's
 * user data, and later messages find the object there. OnCreate builds the inner window and wires
 * the event sink before Create returns, and OnDestroy undoes the wiring. Window and object may end
 * in either order, so each side clears its link to the other.
 */
#include "identity/browser/CHtmlHost.h"

#include <mutex>

#include "identity/browser/CHTMLControlWin.h"
#include "identity/browser/CHtmlEvents.h"
#include "platform/loader/loader.h"

namespace {

constexpr char16_t kHostClass[] = u"ATL:CHtmlHost";
constexpr uint32_t kHostStyle = win::WS_CHILD | win::WS_VISIBLE | win::WS_CLIPSIBLINGS | win::WS_CLIPCHILDREN;
constexpr uint32_t kAxStyle = win::WS_CHILD | win::WS_VISIBLE | win::WS_CLIPCHILDREN;

bool RegisterHostClass(intptr_t (*proc)(win::HWND, uint32_t, uintptr_t, intptr_t)) {
  static std::mutex mutex;
  // The lock makes lookup and registration one step; otherwise two threads could both miss the
  // class, and the second registration would fail.
  std::lock_guard<std::mutex> lock(mutex);
  win::WNDCLASSEXW wc{};
  if (win::GetClassInfoExW(win::GetModuleHandleW(nullptr), kHostClass, &wc)) return true;
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = win::GetModuleHandleW(nullptr);
  wc.lpszClassName = kHostClass;
  return win::RegisterClassExW(&wc) != 0;
}

void FillClientArea(win::HWND window, win::HWND child) {
  win::RECT client{};
  if (child != nullptr && win::GetClientRect(window, &client)) {
    win::MoveWindow(child, 0, 0, client.right, client.bottom, true);
  }
}

}  // namespace

CHtmlHost::CHtmlHost(CHTMLControlWin* control) : control_(control) {}

CHtmlHost::~CHtmlHost() {
  // Normally gone with its top window already.
  if (window_ != nullptr && !win::DestroyWindow(window_)) {
    // The window outlived the call, so its user data is cleared; later messages then take the
    // default path instead of reaching a deleted object.
    win::SetWindowLongPtrW(window_, win::GWLP_USERDATA, 0);
  }
}

win::HWND CHtmlHost::Create(win::HWND parent, const win::RECT& rect) {
  if (!RegisterHostClass(&WindowProc) || !win::AtlAxWinInit()) return nullptr;
  return win::CreateWindowExW(0, kHostClass, u"HTML Frame", kHostStyle, rect.left, rect.top, rect.right - rect.left,
                              rect.bottom - rect.top, parent, nullptr, win::GetModuleHandleW(nullptr), this);
}

intptr_t CHtmlHost::WindowProc(win::HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message == win::WM_NCCREATE) {
    auto* cs = reinterpret_cast<win::CREATESTRUCTW*>(lparam);
    win::SetWindowLongPtrW(window, win::GWLP_USERDATA, reinterpret_cast<intptr_t>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<CHtmlHost*>(win::GetWindowLongPtrW(window, win::GWLP_USERDATA));
  // Messages that arrive before WM_NCCREATE or after WM_NCDESTROY find no object.
  if (self == nullptr) return win::DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case win::WM_CREATE:
      return self->OnCreate(window);
    case win::WM_DESTROY:
      // A parent gets WM_DESTROY before its children are destroyed, so the browser is still there
      // to be unadvised.
      self->OnDestroy();
      break;
    case win::WM_NCDESTROY:
      win::SetWindowLongPtrW(window, win::GWLP_USERDATA, 0);
      self->window_ = nullptr;
      self->ax_window_ = nullptr;
      break;
    case win::WM_SIZE:
      FillClientArea(window, self->ax_window_);
      return 0;
    case win::WM_ERASEBKGND:
      return 1;
    default:
      break;
  }
  return win::DefWindowProcW(window, message, wparam, lparam);
}

// Only -1 from WM_CREATE makes CreateWindowExW fail. Another failure code, such as 0x80004005,
// leaves the window standing, so callers must check browser() as well as the handle. browser_ is
// set last and therefore stays null unless every step worked.
win::HRESULT CHtmlHost::OnCreate(win::HWND window) {
  window_ = window;
  win::RECT client{};
  win::GetClientRect(window, &client);
  ax_window_ = win::CreateWindowExW(0, win::kAtlAxWinClassName, nullptr, kAxStyle, 0, 0, client.right,
                                    client.bottom, window, nullptr, win::GetModuleHandleW(nullptr), nullptr);
  if (ax_window_ == nullptr) return win::HRESULT_FROM_WIN32(win::GetLastError());
  win::IWebBrowser2* browser = nullptr;
  if (win::HRESULT hr = win::AtlAxGetControl(ax_window_, &browser); win::FAILED(hr)) return hr;
  auto events = std::make_unique<CHtmlEvents>(this);
  if (win::HRESULT hr = browser->Advise(events.get(), &cookie_); win::FAILED(hr)) return hr;
  events_ = std::move(events);
  browser_ = browser;
  return win::S_OK;
}

win::IWebBrowser2* CHtmlHost::browser() const {
  return ax_window_ != nullptr && win::IsWindow(ax_window_) ? browser_ : nullptr;
}

void CHtmlHost::OnDestroy() {
  if (browser() != nullptr && cookie_ != 0) browser_->Unadvise(cookie_);
  cookie_ = 0;
  browser_ = nullptr;
}
