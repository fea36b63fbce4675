// The WebBrowser control and the ActiveX host window that holds it, as a
// headless control on the winhttp module, with the Windows behaviour each
// call keeps.
//
// What the control does: Navigate2 fetches the page one redirect hop at a
// time, each hop one GET with redirects off, and reports each step as an
// event. It renders nothing, runs no script, downloads nothing, opens no new
// window, keeps no history and no cookie jar (no "Cookie" is ever sent and
// "Set-Cookie" is ignored). Only absolute https URLs are fetched: a hop to
// http (or any other scheme) is refused before a byte is sent and ends the
// navigation, and so does an eleventh redirect. Each hop uses the user's
// Internet proxy setting (a named proxy; an auto-configuration script is
// never run), TLS verification stays on, and a document's body is read up
// to 1 MiB and dropped.
//
// Threads: the control belongs to its host window's thread and its calls
// come from that thread (others get RPC_E_WRONG_THREAD). The hops run on a
// thread of the control's own, but every event is delivered on the window's
// thread from its message loop, as a message to the host window, one at a
// time: a hop waits for the answer of its BeforeNavigate2. So a navigation
// moves on only while the window's thread takes messages. Destroying the
// host window, or a new Navigate2, ends the navigation in flight at once
// (a blocked hop's request is closed) and no event of it arrives afterwards.
#ifndef NIMBREL_PLATFORM_BROWSER_BROWSER_H_
#define NIMBREL_PLATFORM_BROWSER_BROWSER_H_

#include <cstdint>

#include "platform/com/hresult.h"
#include "platform/user/user.h"

namespace win {

constexpr HRESULT RPC_E_WRONG_THREAD = static_cast<HRESULT>(0x8001010E);

// The class of the ActiveX host window.
inline constexpr char16_t kAtlAxWinClassName[] = u"AtlAxWin140";

// The control's events (DWebBrowserEvents2), each on the host window's
// thread; URLs are UTF-16 and valid for the call only.
class DWebBrowserEvents2 {
 public:
  // Before each request: the navigation's URL, then each redirect target,
  // resolved against the hop it came from. Setting *cancel ends the
  // navigation there: nothing is fetched and nothing more fires.
  virtual void BeforeNavigate2(const char16_t* url, bool* cancel) = 0;
  // The final answer's status line and headers are in: any status that is no
  // redirect (301, 302, 303, 307, 308 with a Location) makes a document.
  virtual void NavigateComplete2(const char16_t* url) = 0;
  // The document's body has been read.
  virtual void DocumentComplete(const char16_t* url) = 0;
  // The navigation failed without an answer to show, with a WinHTTP error
  // code: the transport's (12029 cannot connect, 12002 time-out, 12175 TLS
  // ...), ERROR_WINHTTP_UNRECOGNIZED_SCHEME for a URL that is not https,
  // ERROR_WINHTTP_INVALID_URL for a Location that does not resolve to a URL,
  // ERROR_WINHTTP_REDIRECT_FAILED for too many redirects. Then the error page
  // the browser shows completes: NavigateComplete2 and DocumentComplete with
  // the same URL.
  virtual void NavigateError(const char16_t* url, uint32_t error) = 0;

 protected:
  ~DWebBrowserEvents2() = default;
};

// The control (IWebBrowser2). It lives as long as its host window.
class IWebBrowser2 {
 public:
  // Ends the navigation in flight, if any, and starts one to `url` (UTF-16;
  // checked and reported through the events, never here). S_OK, or
  // E_INVALIDARG for a null URL.
  virtual HRESULT Navigate2(const char16_t* url) = 0;
  // Events go to every sink advised, in the order advised, until it is
  // unadvised; the sink is the caller's and must outlive its advice. The
  // cookie is non-zero. Unadvise answers E_INVALIDARG for an unknown cookie.
  virtual HRESULT Advise(DWebBrowserEvents2* sink, uint32_t* cookie) = 0;
  virtual HRESULT Unadvise(uint32_t cookie) = 0;

 protected:
  ~IWebBrowser2() = default;
};

// Registers the host window class for the process; later calls do nothing.
// A window of that class (child or top-level, any name) holds one control
// from its WM_CREATE to its destruction. False with the registration's error.
bool AtlAxWinInit();

// The control of a host window: S_OK with a pointer that stays valid until
// the window is destroyed (not reference-counted); E_FAIL with null for a
// window that is no host window, E_POINTER for a null `browser`.
HRESULT AtlAxGetControl(HWND window, IWebBrowser2** browser);

}  // namespace win

#endif  // NIMBREL_PLATFORM_BROWSER_BROWSER_H_
