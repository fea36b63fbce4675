// The browser sign-out, and the holder that owns at most one of them.
//
// Signing out ends the user's session at the identity service as well as
// here: the service's sign-out page, loaded with the session's access token,
// ends the session and sends the browser on to the success page. The page
// runs in a hidden CHTMLControlWin, inside its modal loop on the calling
// thread (the host's), which also dispatches the host's own messages; the
// run ends when the browser heads for the success page (success) or any
// other document completes (failure). Only after a successful run are the
// stored credentials dropped. One run at a time per object; the sign-out
// URL carries a token and is never logged.
#ifndef NIMBREL_IDENTITY_BROWSER_CSIGNINSESSION_H_
#define NIMBREL_IDENTITY_BROWSER_CSIGNINSESSION_H_

#include <cstdint>
#include <memory>
#include <string>

class CHTMLControlWin;
class CSignInSessionPtr;

extern const char kSignOutPath[];  // "/kelm/logout/v1"

class CSignInSession {
 public:
  CSignInSession();
  virtual ~CSignInSession();
  CSignInSession(const CSignInSession&) = delete;
  CSignInSession& operator=(const CSignInSession&) = delete;

  // Signs out through the holder's object, made first when it has none.
  // False, changing nothing, without a holder or data manager, without a
  // valid success page ("Kelm" "tSuccessPageURL") or access token, with an
  // identity host that makes no https URL, or when the page run fails. After
  // a successful run, a stored secondary access token gets a run of its own
  // (its result is not used); then the credentials are reset and the answer
  // is whether that worked.
  static bool SignOut(CSignInSessionPtr* holder, uint8_t activate);

  // One run of `url` in the hidden window (650 x 712, not resizable); true
  // when it ended with 0. `activate` disables the owner window during the
  // run.
  bool RunPage(const std::string& url, uint8_t activate);

  // The window's callbacks; `context` is the session. Both act only during
  // a run. A URL that begins with the whole success page URL reaches it.
  // BeforeNavigate ends the run with 0 there and never cancels;
  // DocumentComplete ends it with 0 there and with 1 anywhere else.
  static uint16_t OnBeforeNavigate(const char* url, void* context);
  static void OnDocumentComplete(const char* url, void* context);

 private:
  enum Mode : uint32_t { kIdle = 0, kSigningOut = 2 };

  bool ReachesSuccessPage(const char* url) const;

  std::unique_ptr<CHTMLControlWin> window_;
  uint32_t mode_ = kIdle;
  // Of the sign-out in progress; empty never matches.
  std::string success_page_;
};

class CSignInSessionPtr {
 public:
  CSignInSession* get() const { return session_.get(); }
  // Deletes the held object, and its window with it.
  void reset(CSignInSession* session = nullptr) { session_.reset(session); }

 private:
  std::unique_ptr<CSignInSession> session_;
};

#endif  // NIMBREL_IDENTITY_BROWSER_CSIGNINSESSION_H_
