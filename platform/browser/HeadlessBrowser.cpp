/*
 * Performs page navigations without a display: a worker thread fetches over HTTPS and the window's
 * thread fires the events to the sinks. Navigate2 starts Run on the worker, which goes hop by hop
 * through the redirects. For each event, Deliver stores it in the shared Navigation, posts a
 * message and blocks until OnEventMessage has called the sinks and answered. Stop sets the shared
 * stopped flag, closes the active request and joins the worker, so at most one navigation runs at
 * a time.
 */
#include "platform/browser/HeadlessBrowser.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "platform/text/utf.h"
#include "platform/winhttp/winhttp.h"

namespace win::internal {

// Only kNavigateError carries a non-zero error. A load with one redirect from A to B gives
// kBeforeNavigate for A, then for B, then kNavigateComplete and kDocumentComplete for B.
struct BrowserEvent {
  enum Kind { kBeforeNavigate, kNavigateComplete, kDocumentComplete, kNavigateError };
  Kind kind = kBeforeNavigate;
  std::u16string url;
  uint32_t error = 0;
};

// What a navigation's thread and the window's thread share.
struct Navigation {
  Navigation(uint64_t serial_number, HWND host) : serial(serial_number), window(host) {}

  const uint64_t serial;
  const HWND window;
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex.
  bool stopped = false;
  // Whoever swaps this to null under the mutex owns the handle and must close it.
  HINTERNET request = nullptr;  // the hop's request while it runs
  bool pending = false;         // `event` waits for the window's thread
  bool answered = false;
  bool cancel = false;
  BrowserEvent event;
};

namespace {

using nimbrel::text::Utf16ToUtf8;
using nimbrel::text::Utf8ToUtf16;

// Hands the event to the window's thread and waits until it was fired;
// false when the navigation was stopped meanwhile. A window whose thread
// ended without destroying it counts as stopped.
bool Deliver(Navigation& n, BrowserEvent event, bool* cancel = nullptr) {
  {
    std::lock_guard<std::mutex> lock(n.mutex);
    if (n.stopped) return false;
    // One slot is enough, because the worker waits for each answer before it delivers again.
    n.event = std::move(event);
    n.pending = true;
    n.answered = false;
    n.cancel = false;
  }
  if (!PostMessageW(n.window, HeadlessBrowser::kEventMessage, static_cast<uintptr_t>(n.serial), 0)) return false;
  std::unique_lock<std::mutex> lock(n.mutex);
  while (!n.stopped && !n.answered) {
    // The one-second timeout exists only to check that the window is still there; a slow sink
    // merely makes the loop wait again.
    if (n.changed.wait_for(lock, std::chrono::seconds(1)) == std::cv_status::timeout && !IsWindow(n.window)) {
      n.stopped = true;
    }
  }
  if (n.stopped) return false;
  if (cancel != nullptr) *cancel = n.cancel;
  return true;
}

// The error page of a failed navigation.
void Fail(Navigation& n, const std::u16string& url, uint32_t error) {
  // After the error, sinks get the same two completion events as for a loaded page. Each step
  // gives up once the navigation is stopped.
  if (!Deliver(n, BrowserEvent{BrowserEvent::kNavigateError, url, error})) return;
  if (!Deliver(n, BrowserEvent{BrowserEvent::kNavigateComplete, url, 0})) return;
  Deliver(n, BrowserEvent{BrowserEvent::kDocumentComplete, url, 0});
}

// 0 for an absolute https URL, else the WinHTTP error refusing it.
uint32_t CheckUrl(const std::u16string& url, URL_COMPONENTS* uc) {
  *uc = URL_COMPONENTS{};
  uc->dwStructSize = sizeof(URL_COMPONENTS);
  // A length of -1 with a null pointer makes WinHttpCrackUrl return pointers into url instead of
  // copying, so url must stay unchanged while uc is in use.
  uc->dwHostNameLength = uc->dwUrlPathLength = uc->dwExtraInfoLength = static_cast<uint32_t>(-1);
  if (url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<uint32_t>(url.size()), 0, uc)) {
    return url.empty() ? ERROR_WINHTTP_INVALID_URL : GetLastError();
  }
  // Run calls this for every hop, so a redirect from https to http is refused as well.
  return uc->nScheme == INTERNET_SCHEME_HTTPS ? 0 : ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
}

// `location` resolved against `base` (RFC 3986), or empty when it does not
// make a URL.
std::u16string Resolve(const std::u16string& base, const std::u16string& location) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::u16string();
  // Schemes curl does not support are let through here, which leaves the refusal to CheckUrl on
  // the next hop.
  const unsigned flags = CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME;
  // Setting a URL on a handle that already holds one resolves it against the first: base path /a/b
  // with location c gives /a/c.
  if (curl_url_set(u.get(), CURLUPART_URL, Utf16ToUtf8(base).c_str(), flags) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, Utf16ToUtf8(location).c_str(), flags) != CURLUE_OK) {
    return std::u16string();
  }
  char* out = nullptr;
  std::u16string resolved;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) == CURLUE_OK && out != nullptr) resolved = Utf8ToUtf16(out);
  curl_free(out);
  return resolved;
}

// One GET, redirects off, through the user's proxy setting. The request is
// kept in the navigation while it runs, so that stopping closes it.
class Hop {
 public:
  explicit Hop(Navigation& n) : n_(n) {}
  ~Hop() {
    // Handles are closed child first: request, connection, session.
    Release();
    if (connect_ != nullptr) WinHttpCloseHandle(connect_);
    if (session_ != nullptr) WinHttpCloseHandle(session_);
  }
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;

  // Sends the request and waits for the answer's head: 0 or the error.
  uint32_t Send(const URL_COMPONENTS& uc) {
    // The parts point into the whole URL and are not null-terminated, so their lengths must be
    // used.
    const std::u16string host(uc.lpszHostName, uc.dwHostNameLength);
    std::u16string object = std::u16string(uc.lpszUrlPath, uc.dwUrlPathLength) +
                            std::u16string(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    object = object.substr(0, object.find(u'#'));  // a fragment is never sent
    if (!OpenSession()) return GetLastError();
    // With automatic redirects off, Run sees each hop, checks its URL and lets the sinks cancel
    // it.
    uint32_t never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(session_, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) return GetLastError();
    connect_ = WinHttpConnect(session_, host.c_str(), uc.nPort, 0);
    if (connect_ == nullptr) return GetLastError();
    HINTERNET request = WinHttpOpenRequest(connect_, u"GET", object.c_str(), nullptr, nullptr, nullptr,
                                           WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE |
                                               WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | WINHTTP_FLAG_REFRESH);
    if (request == nullptr) return GetLastError();
    {
      std::lock_guard<std::mutex> lock(n_.mutex);
      // Stop may have run before the request existed and found nothing to close, so the handle is
      // closed here instead of being published.
      if (n_.stopped) {
        WinHttpCloseHandle(request);
        return ERROR_WINHTTP_OPERATION_CANCELLED;
      }
      n_.request = request;
    }
    // Used without the mutex, so that Stop can close the handle while a call blocks. The call then
    // fails, and the resulting Fail fires nothing because stopped is already set.
    request_ = request;
    // In milliseconds: no limit on name resolution, 60 seconds to connect, and 30 each to send and
    // to receive.
    if (!WinHttpSetTimeouts(request_, 0, 60000, 30000, 30000) ||
        !WinHttpSendRequest(request_, nullptr, 0, nullptr, 0, 0, 0) || !WinHttpReceiveResponse(request_, nullptr)) {
      return GetLastError();
    }
    return 0;
  }

  uint32_t Status() {
    // Stays 0 if the query fails, which Redirect treats as no redirect.
    uint32_t status = 0, size = sizeof status;
    WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status, &size,
                        nullptr);
    return status;
  }

  // The Location of a redirect; false for a status that is no redirect or
  // an answer without a Location. An over-long Location is kept empty.
  bool Redirect(std::u16string* location) {
    const uint32_t s = Status();
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return false;
    uint32_t bytes = 0;
    // Called without a buffer to learn the size. Only ERROR_INSUFFICIENT_BUFFER means that the
    // header exists.
    if (WinHttpQueryHeaders(request_, WINHTTP_QUERY_CUSTOM, u"Location", nullptr, &bytes, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return false;
    }
    location->clear();
    // Returning true with an empty location makes Run fail the navigation rather than take the
    // answer for a document.
    if (bytes > kMaxLocationBytes) return true;
    std::u16string text(bytes / sizeof(char16_t), u'\0');
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_CUSTOM, u"Location", text.data(), &bytes, nullptr)) return true;
    // The first size includes the terminator and the second does not: "/a" asks for 6 bytes, then
    // reports 4, leaving 2 characters.
    text.resize(bytes / sizeof(char16_t));
    *location = std::move(text);
    return true;
  }

  // Reads the body up to `limit` bytes and drops it; stops at an error.
  void DrainBody(uint64_t limit) {
    char buffer[16384];
    // The limit is tested before each read, so the total can pass it by up to 16383 bytes. A read
    // error is not reported, and Run still goes on to kDocumentComplete.
    uint64_t total = 0;
    uint32_t read = 0;
    while (total < limit && WinHttpReadData(request_, buffer, sizeof buffer, &read) && read > 0) total += read;
  }

  // Takes the request back from the navigation and closes it, unless
  // stopping closed it already.
  void Release() {
    HINTERNET request;
    {
      std::lock_guard<std::mutex> lock(n_.mutex);
      // The swap under the mutex gives the handle to either this call or Stop, so it is closed
      // once.
      request = std::exchange(n_.request, nullptr);
    }
    if (request != nullptr) WinHttpCloseHandle(request);
    request_ = nullptr;
  }

 private:
  static constexpr uint32_t kMaxLocationBytes = 16384;

  bool OpenSession() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    const bool have = WinHttpGetIEProxyConfigForCurrentUser(&config);
    // Only a fixed proxy is used; a setting with just an auto-config URL connects directly.
    if (have && config.lpszProxy != nullptr) {
      session_ = WinHttpOpen(u"", WINHTTP_ACCESS_TYPE_NAMED_PROXY, config.lpszProxy,
                             config.lpszProxyBypass != nullptr ? config.lpszProxyBypass : u"", 0);
    } else {
      session_ = WinHttpOpen(u"", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    }
    if (have) {
      // WinHTTP allocated these strings for the caller, and they are freed only after WinHttpOpen
      // has read them.
      GlobalFree(config.lpszAutoConfigUrl);
      GlobalFree(config.lpszProxy);
      GlobalFree(config.lpszProxyBypass);
    }
    return session_ != nullptr;
  }

  Navigation& n_;
  HINTERNET session_ = nullptr;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
};

void Run(std::shared_ptr<Navigation> n, std::u16string url) {
  for (int redirects = 0;; ++redirects) {
    URL_COMPONENTS uc;
    if (uint32_t refused = CheckUrl(url, &uc)) return Fail(*n, url, refused);
    bool cancel = false;
    // A sink's cancel ends the navigation with no further event.
    if (!Deliver(*n, BrowserEvent{BrowserEvent::kBeforeNavigate, url, 0}, &cancel) || cancel) return;
    Hop hop(*n);
    if (uint32_t error = hop.Send(uc)) return Fail(*n, url, error);
    std::u16string location;
    if (!hop.Redirect(&location)) {
      if (!Deliver(*n, BrowserEvent{BrowserEvent::kNavigateComplete, url, 0})) return;
      hop.DrainBody(HeadlessBrowser::kMaxDocumentBytes);
      // Closed before the last event, so no request is open while the sinks handle it.
      hop.Release();
      Deliver(*n, BrowserEvent{BrowserEvent::kDocumentComplete, url, 0});
      return;
    }
    hop.Release();
    const std::u16string target = location.empty() ? std::u16string() : Resolve(url, location);
    if (target.empty()) return Fail(*n, url, ERROR_WINHTTP_INVALID_URL);
    // The count starts at 0, so exactly kMaxRedirects redirects are followed and the next one
    // fails, reported with the URL it pointed to.
    if (redirects == HeadlessBrowser::kMaxRedirects) return Fail(*n, target, ERROR_WINHTTP_REDIRECT_FAILED);
    url = target;
  }
}

}  // namespace

// Must run on the window's thread, whose id is what the later thread checks compare with.
HeadlessBrowser::HeadlessBrowser(HWND window) : window_(window), thread_id_(GetCurrentThreadId()) {}

HeadlessBrowser::~HeadlessBrowser() { Close(); }

bool HeadlessBrowser::OnWindowThread() const { return GetCurrentThreadId() == thread_id_; }

HRESULT HeadlessBrowser::Navigate2(const char16_t* url) {
  if (!OnWindowThread()) return RPC_E_WRONG_THREAD;
  if (url == nullptr) return E_INVALIDARG;
  if (window_ == nullptr) return E_FAIL;
  // Joins the previous worker first; assigning to a std::thread that is still joinable would
  // terminate the process.
  Stop();
  auto n = std::make_shared<Navigation>(next_serial_++, window_);
  try {
    worker_ = std::thread(&Run, n, std::u16string(url));
  } catch (const std::system_error&) {
    return E_OUTOFMEMORY;
  }
  // The worker may already have posted its first event, but this thread handles messages only
  // after returning, so OnEventMessage finds current_ set.
  current_ = std::move(n);
  return S_OK;
}

HRESULT HeadlessBrowser::Advise(DWebBrowserEvents2* sink, uint32_t* cookie) {
  if (!OnWindowThread()) return RPC_E_WRONG_THREAD;
  if (sink == nullptr || cookie == nullptr) return E_POINTER;
  *cookie = next_cookie_++;
  sinks_.emplace_back(*cookie, sink);
  return S_OK;
}

HRESULT HeadlessBrowser::Unadvise(uint32_t cookie) {
  if (!OnWindowThread()) return RPC_E_WRONG_THREAD;
  auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& s) { return s.first == cookie; });
  if (it == sinks_.end()) return E_INVALIDARG;
  sinks_.erase(it);
  return S_OK;
}

void HeadlessBrowser::OnEventMessage(uintptr_t serial) {
  // Kept alive here: a sink may start another navigation.
  std::shared_ptr<Navigation> n = current_;
  // A message left over from an earlier navigation carries an old serial and is dropped.
  if (!n || n->serial != serial) return;
  BrowserEvent event;
  {
    std::lock_guard<std::mutex> lock(n->mutex);
    if (!n->pending || n->stopped) return;
    n->pending = false;
    event = n->event;
  }
  bool cancel = false;
  // Fired without the mutex, because a sink may call Navigate2, whose Stop locks it.
  Fire(event, &cancel);
  {
    std::lock_guard<std::mutex> lock(n->mutex);
    n->answered = true;
    n->cancel = cancel;
  }
  n->changed.notify_all();
}

void HeadlessBrowser::Fire(const BrowserEvent& event, bool* cancel) {
  // A sink may unadvise others, or end the window: each is checked again
  // before it is called.
  const auto sinks = sinks_;
  // The loop runs over a copy, so a sink advised during it first hears the next event.
  for (const auto& [cookie, sink] : sinks) {
    // A plain copy, since lambdas cannot capture structured bindings before C++20.
    const uint32_t id = cookie;
    if (std::none_of(sinks_.begin(), sinks_.end(), [&](const auto& s) { return s.first == id; })) continue;
    const char16_t* url = event.url.c_str();
    switch (event.kind) {
      case BrowserEvent::kBeforeNavigate: {
        // Fresh for each sink, so a later one cannot undo an earlier cancel.
        bool c = false;
        sink->BeforeNavigate2(url, &c);
        *cancel = *cancel || c;
        break;
      }
      case BrowserEvent::kNavigateComplete:
        sink->NavigateComplete2(url);
        break;
      case BrowserEvent::kDocumentComplete:
        sink->DocumentComplete(url);
        break;
      case BrowserEvent::kNavigateError:
        sink->NavigateError(url, event.error);
        break;
    }
  }
}

void HeadlessBrowser::Stop() {
  std::shared_ptr<Navigation> n = std::move(current_);
  if (n) {
    HINTERNET request;
    {
      std::lock_guard<std::mutex> lock(n->mutex);
      // Set before the join: a worker waiting in Deliver needs an answer from this very thread and
      // would otherwise never finish.
      n->stopped = true;
      request = std::exchange(n->request, nullptr);
    }
    n->changed.notify_all();
    // Ends a hop blocked on the network at once.
    if (request != nullptr) WinHttpCloseHandle(request);
  }
  // Joined with the mutex released, as the worker takes it on its way out.
  if (worker_.joinable()) worker_.join();
}

void HeadlessBrowser::Close() {
  Stop();
  sinks_.clear();
  // Makes later Navigate2 calls return E_FAIL. Closing twice is harmless, which the destructor
  // relies on.
  window_ = nullptr;
}

}  // namespace win::internal
