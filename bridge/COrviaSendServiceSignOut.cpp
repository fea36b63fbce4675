// COrviaSendService: the sign-out, and the "Login" and "Logout" commands the
// test library may run.
#include <atomic>
#include <map>
#include <string>

#include "bridge/COrviaSendService.h"
#include "identity/COrviaDataManager.h"
#include "platform/system/system.h"
#include "runtime/automation/CAutomationTestHooks.h"

// Succeeds only when CSignInSession::SignOut does. The user's limits and the signed-in flag are
// cleared after that, so a refused sign-out leaves both as they were. Without a data manager the
// result is still true, as the session itself has ended.
bool COrviaSendService::SignOut(uint8_t activate) {
  try {
    if (!IsNetworkAvailable()) return false;
    // The run's message loop may dispatch a call that signs out again (a
    // test command, the host's own message): that one fails rather than
    // reset the window the running one waits on.
    if (signing_out_.exchange(true)) return false;
    // Built only after the exchange was won, so a nested call that was turned away never clears
    // the flag of the running one. Its destructor also runs on the early return and on an
    // exception.
    struct Done {
      std::atomic<bool>* flag;
      ~Done() { flag->store(false); }
    } done{&signing_out_};
    CSignInSessionPtr* holder = GetSession();
    if (holder == nullptr || !CSignInSession::SignOut(holder, activate)) return false;
    if (COrviaDataManager* dm = COrviaDataManager::GetInstance()) {
      ClearUserLimits(dm);
      dm->SetSignedIn(0);
    }
    return true;
  } catch (...) {
    win::OutputDebugStringW(u"COrviaSendService::SignOut");
    return false;
  }
}

// The context must be the service that RegisterTestCommands passed as "this". Unknown commands and
// missing pointers give kCommandFailed with the results untouched.
uint16_t COrviaSendService::ExecuteTestCommand(const std::string* command, uint64_t /*argument*/,
                                               std::map<std::string, std::string>* results, void* context) {
  constexpr uint16_t kCommandDone = 5, kCommandFailed = 1;
  try {
    auto* service = static_cast<COrviaSendService*>(context);
    COrviaDataManager* dm = COrviaDataManager::GetInstance();
    if (service == nullptr || command == nullptr || results == nullptr || dm == nullptr) return kCommandFailed;
    if (dm->Initialize(nullptr) == 0) return kCommandFailed;
    if (*command == "Login") {
      // Stays 0 unless EnsureSignedIn sets it. It reaches the results as "true" or "false" only on
      // success; a failed login leaves "alreadysignedin" empty.
      uint16_t signed_in = 0;
      const bool ok = service->EnsureSignedIn(&signed_in);
      (*results)["Tag"] = "login";
      (*results)["loginstatus"] = ok ? "success" : "failure";
      (*results)["alreadysignedin"] = ok ? (signed_in != 0 ? "true" : "false") : "";
      return ok ? kCommandDone : kCommandFailed;
    }
    if (*command == "Logout") {
      const bool ok = service->SignOut(0);
      (*results)["Tag"] = "logout";
      (*results)["logoutstatus"] = ok ? "success" : "failure";
      return ok ? kCommandDone : kCommandFailed;
    }
    return kCommandFailed;
  } catch (...) {
    win::OutputDebugStringW(u"COrviaSendService::ExecuteTestCommand");
    return kCommandFailed;
  }
}

void COrviaSendService::RegisterTestCommands() {
  CAutomationTestHooks* hooks = CAutomationTestHooks::GetInstance();
  if (hooks == nullptr || hooks->IsAutomationEnabled() == 0) return;
  // Both commands share one handler, which tells them apart by the command text. The service is
  // handed over as a raw pointer, so it has to outlive the registration.
  hooks->RegisterTestCommand("Login", &COrviaSendService::ExecuteTestCommand, this);
  hooks->RegisterTestCommand("Logout", &COrviaSendService::ExecuteTestCommand, this);
  commands_registered_ = true;
}

void COrviaSendService::UnregisterTestCommands() {
  if (!commands_registered_) return;
  CAutomationTestHooks* hooks = CAutomationTestHooks::GetInstance();
  if (hooks == nullptr) return;
  // Each goes only when this service registered it.
  hooks->UnregisterTestCommand("Login", this);
  hooks->UnregisterTestCommand("Logout", this);
}
