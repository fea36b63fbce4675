/*
 * Passes the host's calls on to the send service the bridge owns, the process-wide data manager,
 * the test-automation library or the synchronizer client. Where a result arrives by callback, the
 * callback is checked first, so a call nobody could hear from is refused before any work starts. A
 * bridge may exist without a service: calls that need one then return a failure code or false, or
 * do nothing, while SignOut counts as done. The sharing answer belongs to the process, not the
 * bridge, so all bridges read the same one.
 */
#include "bridge/COrviaServerBridge.h"

#include <atomic>

#include "identity/COrviaDataManager.h"
#include "runtime/automation/CAutomationTestHooks.h"
#include "runtime/util/TextUtils.h"
#include "platform/system/system.h"
#include "synchronizer/client/CSynchronizerClient.h"

namespace {

// Process-wide answer of IsSharingRestricted: computed once, after the first
// connect, and never again.
std::atomic<uint16_t> g_sharing_computed{0};
std::atomic<uint16_t> g_sharing_restricted{0};

}  // namespace

// Takes over the service, which may be null; the forwarding methods test for that before each use.
COrviaServerBridge::COrviaServerBridge(std::unique_ptr<COrviaSendService> service) : service_(std::move(service)) {}

// Ends the owned service along with the bridge. A host may do this from inside a completion, which
// is why the upload loop watches its gate after each one.
COrviaServerBridge::~COrviaServerBridge() = default;

bool COrviaServerBridge::IsBlockUploadEnabled() { return service_ && service_->IsBlockUploadEnabled(); }

uint32_t COrviaServerBridge::Connect() { return service_ ? service_->Connect() : kSendFailed; }

uint32_t COrviaServerBridge::CreatePublicLink(std::u16string* asset_id, std::u16string* file_path,
                                              std::u16string* public_link, uint16_t async, PublicLinkCallback callback,
                                              void* context, uint8_t refresh_account, uint8_t for_review,
                                              std::string document_type) {
  // Only an asynchronous call needs the callback; a synchronous one may pass null.
  if (async && callback == nullptr) return kSendFailed;
  if (!service_) return kSendFailed;
  return service_->CreatePublicLink(asset_id, file_path, public_link, async, callback, context, refresh_account,
                                    for_review, document_type);
}

uint32_t COrviaServerBridge::UploadFiles(UploadFilesRequest& request, CompletionCallback completion,
                                         ProgressCallback progress, void* context) {
  // A synchronous request may come without a completion, and the service tests the pointer before
  // it reports.
  if (request.async && completion == nullptr) return kSendBadArgument;
  // Refused here because the service's loop would run zero times over an empty list and return
  // kSendOk for an upload that never happened.
  if (request.file_paths.empty()) return kSendBadArgument;
  if (!service_) return kSendFailed;
  return service_->UploadFiles(request, completion, progress, context);
}

void COrviaServerBridge::SetServiceValue(uint32_t value) {
  if (service_) service_->SetServiceValue(value);
}

bool COrviaServerBridge::GetUserDisplayName(std::u16string* name) {
  return service_ && service_->GetUserDisplayName(name);
}

bool COrviaServerBridge::GetUserEmail(std::u16string* email) { return service_ && service_->GetUserEmail(email); }

// Without a service there is no one to sign out, so the answer is true. With one, false can also
// mean that the network is missing or another sign-out is still running.
bool COrviaServerBridge::SignOut(uint8_t flag) { return !service_ || service_->SignOut(flag); }

uint32_t COrviaServerBridge::CreateParcel(std::u16string* asset_id, std::u16string* file_path,
                                          std::u16string* preview_url, uint16_t async, ParcelCallback callback,
                                          void* context, uint8_t refresh_account, uint8_t for_review,
                                          std::string document_type, std::u16string* public_link_token,
                                          SourceApplication source) {
  if (async && callback == nullptr) return kSendFailed;
  if (!service_) return kSendFailed;
  return service_->CreateParcel(asset_id, file_path, preview_url, async, callback, context, refresh_account,
                                for_review, document_type, public_link_token, source);
}

void COrviaServerBridge::SetLocale(const std::string& locale) {
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  // The locale is kept by the data manager, yet it is set only when the bridge has a service too.
  if (service_ && dm != nullptr) dm->SetLocale(locale);
}

namespace {

// The test-automation library, when the bridge has a service and the library
// is present and enabled; null otherwise.
CAutomationTestHooks* EnabledHooks(const COrviaSendService* service) {
  // The service is only tested for presence, never called. Tying the hooks to it keeps a bridge
  // without a service silent towards the test library.
  if (service == nullptr) return nullptr;
  CAutomationTestHooks* hooks = CAutomationTestHooks::GetInstance();
  return hooks != nullptr && hooks->IsAutomationEnabled() != 0 ? hooks : nullptr;
}

}  // namespace

bool COrviaServerBridge::IsAutomationEnabled() { return EnabledHooks(service_.get()) != nullptr; }

bool COrviaServerBridge::IsAutoTestGetPublicLinkEnabled(uint32_t* value) {
  CAutomationTestHooks* hooks = EnabledHooks(service_.get());
  if (hooks == nullptr) return false;
  // Starts at 0 so the caller gets a defined number even if the hook writes none. When the hooks
  // are not enabled, the caller's value is left untouched.
  uint32_t flag_value = 0;
  const bool enabled = hooks->IsAutoTestGetPublicLinkEnabled(&flag_value) != 0;
  if (value != nullptr) *value = flag_value;
  return enabled;
}

void COrviaServerBridge::WriteErrorLog(const void* text) {
  if (CAutomationTestHooks* hooks = EnabledHooks(service_.get())) hooks->WriteErrorLog(text);
}

void COrviaServerBridge::WriteUploadSettings(const void* text, uint32_t value) {
  if (CAutomationTestHooks* hooks = EnabledHooks(service_.get())) hooks->WriteUploadSettings(text, value);
}

void COrviaServerBridge::WriteUploadReason(const void* text) {
  if (CAutomationTestHooks* hooks = EnabledHooks(service_.get())) hooks->WriteUploadReason(text);
}

bool COrviaServerBridge::CanSendToIndividuals() {
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  if (dm == nullptr) return false;
  std::shared_ptr<const UserLimits> limits = dm->GetLimits();
  // Limits that are not loaded count as permission; only loaded limits with a 0 say no. The shared
  // pointer keeps the object alive during the read, even if the data manager replaces it
  // meanwhile.
  return !limits || limits->can_send_to_individuals != 0;
}

void COrviaServerBridge::SetApiClientId(const std::string& id) {
  if (COrviaDataManager* dm = COrviaDataManager::GetInstance()) dm->SetApiClientId(id);
}

uint32_t COrviaServerBridge::OpenSentFilesPage() { return service_ ? service_->OpenSentFilesPage() : kSendFailed; }

bool COrviaServerBridge::IsFileExtensionAllowed(const std::string& extension) {
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  // Without a data manager no extension is allowed, the opposite default to
  // IsDefaultAccessModeNotOrgEverybody.
  return dm != nullptr && dm->IsFileExtensionAllowed(extension);
}

bool COrviaServerBridge::CheckForUpdates(const std::u16string& registry_key, std::string* latest_version,
                                         std::string* least_supported_version) {
  return service_ && service_->CheckForUpdates(registry_key, latest_version, least_supported_version);
}

// Asks only whether the data manager exists; the bridge's own service plays no part in the answer.
bool COrviaServerBridge::IsServiceSupported() { return COrviaDataManager::GetInstance() != nullptr; }

bool COrviaServerBridge::IsNetworkAvailable() { return service_ && service_->IsNetworkAvailable(); }

void COrviaServerBridge::SetUploadFolderName(const std::u16string& name) {
  if (COrviaDataManager* dm = COrviaDataManager::GetInstance()) dm->SetUploadFolderName(WideToUtf8(name));
}

bool COrviaServerBridge::IsSharingRestricted() {
  // Once an answer is marked as computed, later calls skip the connect and read the stored value,
  // whichever bridge they come through.
  if (g_sharing_computed.load() == 0) {
    // Through the table of virtual functions, as a host's call would go.
    IServerBridge* self = this;
    uint32_t connected = self->Connect();
    COrviaDataManager* dm = COrviaDataManager::GetInstance();
    if (connected == kSendOk && dm != nullptr) {
      g_sharing_computed.store(1);
      g_sharing_restricted.store(dm->GetSharingRestricted() != 0 ? 1 : 0);
      return g_sharing_restricted.load() != 0;
    }
  }
  g_sharing_computed.store(1);
  return g_sharing_restricted.load() != 0;
}

uint32_t COrviaServerBridge::SendInvitation(std::u16string* parcel_id, std::vector<std::string>* recipients,
                                            uint16_t async, InvitationCallback callback, uint8_t refresh_account,
                                            void* context) {
  if (async && callback == nullptr) return kSendFailed;
  if (!service_) return kSendFailed;
  return service_->SendInvitation(parcel_id, recipients, async, callback, refresh_account, context);
}

bool COrviaServerBridge::SendMessagingRequest(const std::string& path) {
  return service_ && service_->SendMessagingRequest(path);
}

bool COrviaServerBridge::IsDefaultAccessModeNotOrgEverybody() {
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  if (dm == nullptr) return true;
  // An exact, case-sensitive comparison: an empty or unknown mode gives true, as does a missing
  // data manager above.
  return dm->GetDefaultAccessMode() != "orgEverybody";
}

namespace {

// The process's synchronizer client, made on first use; null (after a note
// in the debugger output) when it cannot be made, without a user profile
// folder say.
CSynchronizerClient* SynchronizerClient() {
  // Making the client can throw. Catching it here keeps the exception from reaching the host and
  // leaves the callers a plain null test.
  try {
    return CSynchronizerClient::GetInstance();
  } catch (...) {
    win::OutputDebugStringW(u"COrviaServerBridge: no synchronizer client");
    return nullptr;
  }
}

}  // namespace

uint32_t COrviaServerBridge::CreateSharedWorkspace(const std::u16string& name, CompletionCallback completion,
                                                   void* context, std::vector<std::u16string>* files,
                                                   ProgressCallback progress, std::string* view_type) {
  // Checked before anything else, since the outcome of the workflow is reported through this
  // callback alone.
  if (completion == nullptr) return kSendBadArgument;
  const std::string utf8_name = WideToUtf8(name);
  if (!service_) return kSendFailed;
  CSynchronizerClient* client = SynchronizerClient();
  if (client == nullptr) return kSendFailed;
  client->CreateSharedWorkspace(utf8_name, completion, context, files, progress, view_type);
  // Says only that the work was handed to the client, not that the workspace exists.
  return kSendOk;
}

bool COrviaServerBridge::HasWorkspaceWorkflowFailed() {
  CSynchronizerClient* client = SynchronizerClient();
  // A client that cannot be made reads as "not failed", so false is no proof that a workflow
  // succeeded.
  return client != nullptr && client->HasWorkspaceWorkflowFailed();
}

void COrviaServerBridge::SetEventCallback(EventCallback callback) {
  // Without a client the callback is dropped, not kept for later, and the host is not told.
  if (CSynchronizerClient* client = SynchronizerClient()) client->SetEventCallback(callback);
}
