// The control behind a host window: the sinks and the navigation in flight,
// whose hops run on a thread of their own and hand each event to the
// window's thread. Internal to the browser module.
#ifndef NIMBREL_PLATFORM_BROWSER_HEADLESSBROWSER_H_
#define NIMBREL_PLATFORM_BROWSER_HEADLESSBROWSER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/browser/browser.h"

namespace win::internal {

struct Navigation;
struct BrowserEvent;

class HeadlessBrowser final : public IWebBrowser2 {
 public:
  // Posted to the host window for each event; wParam names the navigation.
  static constexpr uint32_t kEventMessage = WM_USER + 0x0B00;
  // Redirects followed in one navigation.
  static constexpr int kMaxRedirects = 10;
  // Bytes of a document read; the rest is not fetched.
  static constexpr uint64_t kMaxDocumentBytes = 1 << 20;

  explicit HeadlessBrowser(HWND window);
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  HRESULT Navigate2(const char16_t* url) override;
  HRESULT Advise(DWebBrowserEvents2* sink, uint32_t* cookie) override;
  HRESULT Unadvise(uint32_t cookie) override;

  // The window's thread, on kEventMessage: fires the event waiting there.
  void OnEventMessage(uintptr_t serial);
  // The window is being destroyed: ends the navigation and drops the sinks.
  void Close();

 private:
  bool OnWindowThread() const;
  // Ends the navigation in flight and joins its thread.
  void Stop();
  void Fire(const BrowserEvent& event, bool* cancel);

  HWND window_;
  const uint32_t thread_id_;
  std::vector<std::pair<uint32_t, DWebBrowserEvents2*>> sinks_;
  uint32_t next_cookie_ = 1;
  uint64_t next_serial_ = 1;
  std::shared_ptr<Navigation> current_;
  std::thread worker_;
};

}  // namespace win::internal

#endif  // NIMBREL_PLATFORM_BROWSER_HEADLESSBROWSER_H_
