// COrviaSendService: construction and shutdown, the network check, the
// pre-checks and request building every operation shares, and the one
// completion handler with the upload progress relay.
#include "bridge/COrviaSendService.h"

#include <new>

#include "bridge/UploadMultipart.h"
#include "identity/COrviaDataManager.h"
#include "network/CHttpRequest.h"
#include "network/CHttpRequestManager.h"
#include "network/CNetworkReachability.h"
#include "platform/system/system.h"
#include "runtime/automation/CAutomationTestHooks.h"
#include "runtime/base/KQException.h"
#include "synchronizer/client/CSynchronizerClient.h"

namespace {

// The process's one reachability monitor, as the send service holds it.
CNetworkReachability& Reachability() {
  static CNetworkReachability reachability;
  return reachability;
}

}  // namespace

COrviaSendService::COrviaSendService()
    : gate_(std::make_shared<SendServiceGate>()), boundary_maker_(&MakeUploadBoundary) {
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  if (dm == nullptr) return;
  Reachability().Start(dm->GetStorageApiBase());
  // A completed storage migration empties the synchronizer's cache too; the
  // first signal makes the process's client, which then connects.
  dm->SetMigrationObserver([] {
    try {
      CSynchronizerClient::GetInstance()->StartClearCache();
    } catch (const KQException&) {
      win::OutputDebugStringW(u"COrviaSendService: no synchronizer client for the cache clear");
    }
  });
}

COrviaSendService::~COrviaSendService() {
  if (session_) session_->reset();
  session_.reset();
  // From here on completions only free their contexts: the host is deleting
  // the bridge, and a callback into it now could reach a half-gone object.
  gate_->Close();
  // Completes (as cancelled) whatever is still in flight, before it returns
  // when called on the completion thread, and joins the workers, so no
  // progress relay runs afterwards either.
  if (CHttpRequestManager* manager = CHttpRequestManager::GetInstance()) manager->Shutdown();
  Reachability().Stop();
}

CSignInSessionPtr* COrviaSendService::GetSession() {
  if (!session_) session_.reset(new (std::nothrow) CSignInSessionPtr());
  return session_.get();
}

bool COrviaSendService::IsNetworkAvailable() {
  const bool reachable = Reachability().IsReachable();
  CAutomationTestHooks* hooks = CAutomationTestHooks::GetInstance();
  if (hooks != nullptr && hooks->IsAutomationEnabled() != 0 && hooks->IsAutoTestInternetOn() == 0) return false;
  return reachable;
}

uint32_t COrviaSendService::PreCheck(bool check_network, bool refresh_account) {
  if (check_network && !IsNetworkAvailable()) return kSendNetworkUnavailable;
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  if (dm == nullptr || dm->Initialize(nullptr) == 0) return kSendFailed;
  if (refresh_account != 0) {
    if (!EnsureSignedIn()) return kSendNotSignedIn;
  } else if (GetSession() == nullptr || dm->CheckSignIn(nullptr) == 0) {
    return kSendNotSignedIn;
  }
  return kSendOk;
}

std::unique_ptr<CHttpRequest> COrviaSendService::NewJsonRequest(const std::string& method, const std::string& url,
                                                                 uint32_t* failure) {
  *failure = kSendRequestNotBuilt;
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  if (dm == nullptr) return nullptr;
  std::unique_ptr<CHttpRequest> request(new (std::nothrow) CHttpRequest());
  if (!request || !request->GetRequest()) return nullptr;
  std::string authorization;
  if (dm->GetAuthorizationHeader(&authorization) == 0 || authorization.empty()) return nullptr;
  std::string client_id = dm->GetApiClientId();
  if (client_id.empty()) client_id = kDefaultApiClientId;
  request->SetURL(url);
  request->SetMethod(method);
  request->SetHeader("x-api-client-id", client_id);
  request->SetHeader("Authorization", authorization);
  request->SetHeader("Accept", kVeltrixMediaType);
  request->SetHeader("Content-Type", "application/json");
  *failure = kSendOk;
  return request;
}

std::unique_ptr<SendOperationContext> COrviaSendService::NewContext(SendOperationKind kind) {
  std::unique_ptr<SendOperationContext> context(new (std::nothrow) SendOperationContext(kind));
  if (context) context->gate = gate_;
  return context;
}

uint32_t COrviaSendService::SendAsync(std::unique_ptr<SendOperationContext> context) {
  CHttpRequest* request = context ? context->request.get() : nullptr;
  if (request == nullptr) return kSendRequestNotBuilt;
  request->SetCompletionCallback(&COrviaSendService::OnRequestComplete, context.get(), this);
  SendOperationContext* handed_over = context.release();
  // Once taken, the request belongs to its completion, which may already run
  // on another thread: nothing here touches it again.
  if (request->Send(1) == 200) return kSendOk;
  delete handed_over;  // refused: no completion follows
  return kSendHttpFailure;
}

void COrviaSendService::OnRequestComplete(uint32_t result, CHttpRequest* /*request*/, void* context_word,
                                          void* service_word) {
  std::unique_ptr<SendOperationContext> context(static_cast<SendOperationContext*>(context_word));
  if (!context) return;
  context->ReleaseBody();
  const std::shared_ptr<SendServiceGate> gate = context->gate;
  if (!gate) return;
  std::lock_guard<std::recursive_mutex> hold(gate->mutex());
  if (gate->IsClosed() || service_word == nullptr) return;
  auto* service = static_cast<COrviaSendService*>(service_word);
  // Every path below makes the host callback its last step: a host may
  // delete the bridge inside it, and nothing may touch the service after.
  try {
    switch (context->kind) {
      case kSendAssetUpload:
        service->CompleteUpload(result, context.get());
        break;
      case kSendCreateParcel:
        service->CompleteParcel(result, context.get());
        break;
      case kSendPollParcel:
        service->CompleteParcelPoll(result, context.get());
        break;
      case kSendCreatePublicLink:
        CompleteLinkAnswer(result, context.get(), context->public_link_callback,
                           u"COrviaSendService::CompletePublicLink");
        break;
      case kSendInvitation:
        CompleteLinkAnswer(result, context.get(), context->invitation_callback,
                           u"COrviaSendService::CompleteInvitation");
        break;
    }
  } catch (...) {
    win::OutputDebugStringW(u"COrviaSendService::OnRequestComplete");
  }
}

void COrviaSendService::OnUploadProgress(uint32_t percent, CHttpRequest* request, void* context_word) {
  auto* context = static_cast<SendOperationContext*>(context_word);
  if (context == nullptr) return;
  if (context->gate && context->gate->IsClosed()) {
    if (request != nullptr) request->Cancel();
    return;
  }
  if (context->progress == nullptr) return;
  if (context->progress(percent, context->upload_path_wide, context->upload_name_wide, context->host_context) == 0 &&
      request != nullptr) {
    request->Cancel();
  }
}
