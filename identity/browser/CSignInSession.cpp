/*
 * Signs the user out by loading the service's sign-out page in a hidden browser window, then drops
 * the stored credentials. SignOut checks its inputs before a window opens and calls RunPage once
 * per token; the static callbacks turn browser events into the code DoModal returns. success_page_
 * must be set before RunPage, because the callbacks compare URLs with it, and mode_ limits them to
 * a run.
 */
#include "identity/browser/CSignInSession.h"

#include <cstring>
#include <new>

#include "identity/COrviaDataManager.h"
#include "identity/HttpsUrl.h"
#include "identity/SuccessPage.h"
#include "identity/TokenEndpoint.h"
#include "identity/browser/CHTMLControlWin.h"
#include "platform/system/system.h"

const char kSignOutPath[] = "/kelm/logout/v1";

CSignInSession::CSignInSession() = default;

CSignInSession::~CSignInSession() = default;

bool CSignInSession::SignOut(CSignInSessionPtr* holder, uint8_t activate) {
  try {
    COrviaDataManager* dm = COrviaDataManager::GetInstance();
    if (dm == nullptr || holder == nullptr) return false;
    if (holder->get() == nullptr) holder->reset(new (std::nothrow) CSignInSession());
    CSignInSession* session = holder->get();
    if (session == nullptr) return false;

    const std::string success_page = CheckedSuccessPageUrl();
    if (success_page.empty()) return false;
    std::string token;
    if (dm->GetAccessToken(&token) == 0 || token.empty()) return false;
    std::string base = dm->GetIdentityHost() + kSignOutPath;
    if (!IsAbsoluteHttpsUrl(base)) return false;
    // Both values are query-encoded, so neither can add a parameter.
    base += "?redirect_uri=";
    AppendFormValue(&base, success_page);
    base += "&access_token=";
    // base stops just before the token value, so the second run can append the other token to the
    // same prefix.
    std::string url = base;
    AppendFormValue(&url, token);

    session->success_page_ = success_page;
    if (!session->RunPage(url, activate)) return false;
    std::string secondary;
    if (dm->GetSecondaryAccessToken(&secondary) != 0 && !secondary.empty()) {
      url = base;
      AppendFormValue(&url, secondary);
      session->RunPage(url, activate);
    }
    return dm->ResetCredentials() != 0;
  } catch (...) {
    // The text is fixed, which keeps the URL and its token out of the debug output.
    win::OutputDebugStringW(u"CSignInSession::SignOut");
    return false;
  }
}

bool CSignInSession::RunPage(const std::string& url, uint8_t activate) {
  try {
    if (!window_) window_.reset(new (std::nothrow) CHTMLControlWin());
    if (!window_) return false;
    mode_ = kSigningOut;
    // Puts the result back to 1. Without this the secondary run would start with the 0 left by the
    // first and could pass for a success.
    window_->Reset();
    const win::RECT rect{0, 0, 650, 712};
    if (window_->Create(&rect, 0, 0) == 0) {
      mode_ = kIdle;
      return false;
    }
    window_->Navigate(url.c_str());
    // The navigation reports its events only from the loop below.
    window_->SetCallbackContext(this);
    window_->SetBeforeNavigateCallback(&OnBeforeNavigate);
    window_->SetDocumentCompleteCallback(&OnDocumentComplete);
    // The loop also dispatches the host's messages, so no handler may reset the holder meanwhile:
    // this object is still used after the loop returns.
    const uint32_t code = window_->DoModal(activate);
    mode_ = kIdle;
    return code == 0;
  } catch (...) {
    mode_ = kIdle;
    win::OutputDebugStringW(u"CSignInSession::RunPage");
    return false;
  }
}

bool CSignInSession::ReachesSuccessPage(const char* url) const {
  // A prefix match, so a success page ending in /done is also reached with ?state=1 added. The
  // emptiness test matters because strncmp over 0 characters answers 0 for every URL.
  return !success_page_.empty() && std::strncmp(url, success_page_.c_str(), success_page_.size()) == 0;
}

uint16_t CSignInSession::OnBeforeNavigate(const char* url, void* context) {
  auto* self = static_cast<CSignInSession*>(context);
  if (self != nullptr && self->mode_ == kSigningOut && url != nullptr && self->ReachesSuccessPage(url)) {
    // EndDialog only posts the close, so this callback returns to the browser before the window
    // goes.
    self->window_->EndDialog(0);
  }
  return 0;
}

void CSignInSession::OnDocumentComplete(const char* url, void* context) {
  auto* self = static_cast<CSignInSession*>(context);
  if (self != nullptr && self->mode_ == kSigningOut && url != nullptr) {
    self->window_->EndDialog(self->ReachesSuccessPage(url) ? 0 : 1);
  }
}
