// CHtmlEvents: the browser's event sink. It hands BeforeNavigate2 and
// DocumentComplete to the control's callbacks, with the URL as UTF-8; the
// other events have no use here.
#ifndef NIMBREL_IDENTITY_BROWSER_CHTMLEVENTS_H_
#define NIMBREL_IDENTITY_BROWSER_CHTMLEVENTS_H_

#include "platform/browser/browser.h"

class CHtmlHost;

class CHtmlEvents final : public win::DWebBrowserEvents2 {
 public:
  explicit CHtmlEvents(CHtmlHost* host) : host_(host) {}

  // Cancels when the before-navigate callback answers non-zero.
  void BeforeNavigate2(const char16_t* url, bool* cancel) override;
  void NavigateComplete2(const char16_t*) override {}
  // Every document that completes, error pages included.
  void DocumentComplete(const char16_t* url) override;
  void NavigateError(const char16_t*, uint32_t) override {}

 private:
  CHtmlHost* const host_;
};

#endif  // NIMBREL_IDENTITY_BROWSER_CHTMLEVENTS_H_
