/*
 * Passes two browser events to the callbacks stored on the host's control, with the URL converted
 * to UTF-8; an event without a URL, host, control or callback is dropped, and a navigation then
 * goes ahead.
 */
#include "identity/browser/CHtmlEvents.h"

#include <string>

#include "identity/browser/CHTMLControlWin.h"
#include "identity/browser/CHtmlHost.h"
#include "platform/text/utf.h"

void CHtmlEvents::BeforeNavigate2(const char16_t* url, bool* cancel) {
  *cancel = false;
  CHTMLControl* control = host_ != nullptr ? host_->control() : nullptr;
  if (url == nullptr || control == nullptr || control->before_navigate_ == nullptr) return;
  // The callback gets a pointer into this local string, so it must copy the URL to keep it after
  // returning.
  const std::string narrow = nimbrel::text::Utf16ToUtf8(url);
  *cancel = control->before_navigate_(narrow.c_str(), control->context_) != 0;
}

void CHtmlEvents::DocumentComplete(const char16_t* url) {
  CHTMLControl* control = host_ != nullptr ? host_->control() : nullptr;
  if (url == nullptr || control == nullptr || control->document_complete_ == nullptr) return;
  const std::string narrow = nimbrel::text::Utf16ToUtf8(url);
  control->document_complete_(narrow.c_str(), control->context_);
}
