#include "platform/browser/browser.h"

#include <memory>
#include <mutex>

#include "platform/browser/HeadlessBrowser.h"

namespace win {
namespace {

using internal::HeadlessBrowser;

// The window's reference, kept as its user data from WM_CREATE to
// WM_NCDESTROY. Each message holds a reference of its own while it runs, so
// a sink that destroys the window leaves the control alive until it returns.
using Holder = std::shared_ptr<HeadlessBrowser>;

Holder HolderOf(HWND window) {
  auto* holder = reinterpret_cast<Holder*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  return holder != nullptr ? *holder : nullptr;
}

intptr_t AxWindowProc(HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  switch (message) {
    case WM_CREATE:
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<intptr_t>(new Holder(std::make_shared<HeadlessBrowser>(window))));
      return 0;
    case HeadlessBrowser::kEventMessage:
      if (Holder browser = HolderOf(window)) browser->OnEventMessage(wparam);
      return 0;
    case WM_DESTROY:
      if (Holder browser = HolderOf(window)) browser->Close();
      break;
    case WM_NCDESTROY:
      delete reinterpret_cast<Holder*>(SetWindowLongPtrW(window, GWLP_USERDATA, 0));
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

bool AtlAxWinInit() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  WNDCLASSEXW existing;
  if (GetClassInfoExW(nullptr, kAtlAxWinClassName, &existing)) return existing.lpfnWndProc == &AxWindowProc;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &AxWindowProc;
  wc.lpszClassName = kAtlAxWinClassName;
  return RegisterClassExW(&wc) != 0;
}

HRESULT AtlAxGetControl(HWND window, IWebBrowser2** browser) {
  if (browser == nullptr) return E_POINTER;
  *browser = nullptr;
  if (GetWindowLongPtrW(window, GWLP_WNDPROC) != reinterpret_cast<intptr_t>(&AxWindowProc)) return E_FAIL;
  Holder holder = HolderOf(window);
  if (!holder) return E_FAIL;
  *browser = holder.get();
  return S_OK;
}

}  // namespace win
