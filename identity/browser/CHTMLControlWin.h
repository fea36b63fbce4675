// CHTMLControlWin: the browser window as a top-level popup of class
// "HTMLROOTWINDOW" that holds the headless browser in its host child window
// (CHtmlHost) and runs its own modal loop on the calling thread.
//
// The modal loop ends when the window closes: EndDialog(code), Esc (the
// window gets WM_KEYDOWN with VK_ESCAPE) or any WM_CLOSE, each unless the
// close callback refuses; when the owner gets the system close command
// while the window is hidden, which ends it with 1 (the page did not say it
// was done); or at its deadline, "Kelm" "iBrowserWindowTimeout" (ms,
// default 60000; 0 counts as unset), which destroys the window without
// asking the close callback and answers 1, so a page that never ends the
// dialog cannot hang the caller. WM_QUIT also ends it (and is not posted
// again). Everything runs on the thread that created the window.
#ifndef NIMBREL_IDENTITY_BROWSER_CHTMLCONTROLWIN_H_
#define NIMBREL_IDENTITY_BROWSER_CHTMLCONTROLWIN_H_

#include <cstdint>
#include <memory>

#include "identity/browser/CHTMLControl.h"

class CHtmlHost;

// The deadline's setting and its default.
extern const char16_t kBrowserWindowTimeoutValue[];  // "iBrowserWindowTimeout"
constexpr uint32_t kDefaultBrowserWindowTimeoutMs = 60000;

class CHTMLControlWin : public CHTMLControl {
 public:
  CHTMLControlWin();
  // Deletes the host; a window still open is destroyed first.
  ~CHTMLControlWin() override;

  // Registers "HTMLROOTWINDOW" once per process, finds the owner (the first
  // visible top-level window without owner that is neither a child nor a
  // popup), makes the window (hidden; 0x86C80000, or with WS_THICKFRAME when
  // resizable) and its host over the whole client area. False, with no window
  // left behind, when any of them or the browser cannot be made.
  uint16_t Create(const win::RECT* rect, int16_t resizable, uint16_t visible) override;
  // MoveWindow of the host window; a bottom of 0x7FFFFFFF is ignored and
  // answered with 0x7FFFFFFF. 0 without a host.
  int32_t Move(const win::RECT* rect) override;
  // Hides the window, starts the navigation, shows it again when visible.
  void Navigate(const char* url) override;
  // Centres the window on its visible, not minimised owner, else on the work
  // area, kept inside the work area.
  int32_t CenterWindow() override;
  // With `activate`: disables the owner, shows the window when visible and
  // brings it to the foreground. Afterwards the owner is enabled and brought
  // to the foreground in either case. Answers the result (1 unless ended
  // with another code).
  uint32_t DoModal(uint8_t activate) override;
  // result = code, then WM_CLOSE is posted to the window.
  int32_t EndDialog(uint32_t code) override;
  // Forgets the window and owner, deletes the host, running = 1, result = 1.
  // The window is normally gone already; one still open is destroyed.
  void Reset() override;
  void SetTitle(const char* title) override;
  win::IWebBrowser2* GetWebBrowser() override;

  win::HWND window() const { return window_; }
  win::HWND owner() const { return owner_; }

 private:
  static intptr_t HtmlRootWindowProc(win::HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam);
  static win::HWND FindOwnerWindow();
  // The deadline passed: the loop ends with 1.
  void OnDeadline();
  void DestroyOpenWindow();

  uint16_t visible_ = 1;
  win::HWND window_ = nullptr;
  win::HWND owner_ = nullptr;
  std::unique_ptr<CHtmlHost> host_;
  uint16_t running_ = 1;
  uint32_t result_ = 1;
};

#endif  // NIMBREL_IDENTITY_BROWSER_CHTMLCONTROLWIN_H_
