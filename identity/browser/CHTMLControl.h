// CHTMLControl: a browser window that loads one page, reports where it
// navigates and ends a modal wait when told to. The options and callbacks
// live here; the window itself is CHTMLControlWin. Virtual operations are
// kept in their slot order.
//
// Callbacks get the control's callback context and run on the window's
// thread, inside its modal loop. URLs reach them as UTF-8 (the ANSI code page
// here).
#ifndef NIMBREL_IDENTITY_BROWSER_CHTMLCONTROL_H_
#define NIMBREL_IDENTITY_BROWSER_CHTMLCONTROL_H_

#include <cstdint>

#include "platform/browser/browser.h"
#include "platform/user/user.h"

class CHtmlEvents;

class CHTMLControl {
 public:
  // Non-zero cancels the navigation.
  using BeforeNavigateCallback = uint16_t (*)(const char* url, void* context);
  using DocumentCompleteCallback = void (*)(const char* url, void* context);
  // 0 refuses the close.
  using CloseCallback = uint16_t (*)(void* context);

  CHTMLControl() = default;
  CHTMLControl(const CHTMLControl&) = delete;
  CHTMLControl& operator=(const CHTMLControl&) = delete;

  virtual ~CHTMLControl() = default;
  // Makes the window (not shown yet); true when it and its browser exist.
  virtual uint16_t Create(const win::RECT* rect, int16_t resizable, uint16_t visible) = 0;
  virtual int32_t Move(const win::RECT* rect) = 0;
  virtual void Navigate(const char* url) = 0;
  virtual int32_t CenterWindow() = 0;
  // Runs the window's modal loop; answers the code it ended with. Only
  // after a successful Create.
  virtual uint32_t DoModal(uint8_t activate) = 0;
  // Ends the modal loop with `code` by closing the window.
  virtual int32_t EndDialog(uint32_t code) = 0;
  // Forgets the last window, ready for the next Create.
  virtual void Reset() = 0;
  virtual void SetTitle(const char* title) = 0;
  // A control without history cannot go back or forward.
  virtual bool CanGoBack() { return false; }
  virtual bool CanGoForward() { return false; }
  virtual bool GoForward() { return false; }
  virtual bool GoBack() { return false; }
  virtual void SetBeforeNavigateCallback(BeforeNavigateCallback callback) { before_navigate_ = callback; }
  virtual void SetDocumentCompleteCallback(DocumentCompleteCallback callback) { document_complete_ = callback; }
  virtual void SetCloseCallback(CloseCallback callback) { close_ = callback; }
  virtual void SetCallbackContext(void* context) { context_ = context; }
  // On by default. The headless browser runs no active content either way.
  virtual void SetActiveContent(uint16_t value) { active_content_ = value; }
  virtual uint16_t GetActiveContent() { return active_content_; }
  // Stored, read by nothing.
  virtual void SetReservedOption(uint16_t value) { reserved_option_ = value; }
  // Off by default; nothing is drawn, so there are no scroll bars to show.
  virtual uint16_t GetScrollBars() { return scroll_bars_; }
  virtual void SetScrollBars(uint16_t value) { scroll_bars_ = value; }
  // The browser, valid while the window lives; null without one.
  virtual win::IWebBrowser2* GetWebBrowser() = 0;

 protected:
  friend class CHtmlEvents;

  uint16_t active_content_ = 1;
  uint16_t reserved_option_ = 0;
  uint16_t scroll_bars_ = 0;
  BeforeNavigateCallback before_navigate_ = nullptr;
  DocumentCompleteCallback document_complete_ = nullptr;
  CloseCallback close_ = nullptr;
  void* context_ = nullptr;
};

#endif  // NIMBREL_IDENTITY_BROWSER_CHTMLCONTROL_H_
