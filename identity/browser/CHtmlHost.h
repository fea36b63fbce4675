// CHtmlHost: the child window "HTML Frame" of a CHTMLControlWin that holds
// the ActiveX host window with the browser, and the event sink advised on
// it. The sink is unadvised when the window is destroyed; the object itself
// lives until its control deletes it.
#ifndef NIMBREL_IDENTITY_BROWSER_CHTMLHOST_H_
#define NIMBREL_IDENTITY_BROWSER_CHTMLHOST_H_

#include <cstdint>
#include <memory>

#include "platform/browser/browser.h"
#include "platform/com/hresult.h"
#include "platform/user/user.h"

class CHTMLControlWin;
class CHtmlEvents;

class CHtmlHost {
 public:
  explicit CHtmlHost(CHTMLControlWin* control);
  ~CHtmlHost();
  CHtmlHost(const CHtmlHost&) = delete;
  CHtmlHost& operator=(const CHtmlHost&) = delete;

  // Makes the window (WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS |
  // WS_CLIPCHILDREN) over `rect` of `parent`. Null when it cannot be made;
  // a window whose browser could not be wired has no browser.
  win::HWND Create(win::HWND parent, const win::RECT& rect);

  win::HWND window() const { return window_; }
  // Null once the ActiveX host window, which owns the browser, is gone.
  win::IWebBrowser2* browser() const;
  CHTMLControlWin* control() const { return control_; }

 private:
  static intptr_t WindowProc(win::HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam);
  // WM_CREATE: the ActiveX host window, its browser and the sink; 0 or the
  // failing step's HRESULT.
  win::HRESULT OnCreate(win::HWND window);
  void OnDestroy();

  CHTMLControlWin* const control_;
  win::HWND window_ = nullptr;
  win::HWND ax_window_ = nullptr;
  win::IWebBrowser2* browser_ = nullptr;
  std::unique_ptr<CHtmlEvents> events_;
  uint32_t cookie_ = 0;
};

#endif  // NIMBREL_IDENTITY_BROWSER_CHTMLHOST_H_
