#include "bridge/COrviaServerBridge.h"

#include <atomic>

#include "identity/COrviaDataManager.h"
#include "platform/text/utf.h"
#include "runtime/settings/RegistrySettings.h"

namespace {

// Process-wide answer of IsSharingRestricted: computed once, after the first
// connect, and never again.
std::atomic<uint16_t> g_sharing_computed{0};
std::atomic<uint16_t> g_sharing_restricted{0};

}  // namespace

COrviaServerBridge::COrviaServerBridge(std::unique_ptr<COrviaSendService> service) : service_(std::move(service)) {}

COrviaServerBridge::~COrviaServerBridge() = default;

bool COrviaServerBridge::IsBlockUploadEnabled() {
  if (!service_) return false;
  // Each switch is read once per process and kept.
  static const bool preference = IsBlockUploadPreferenceOn();
  static const bool experiment = IsBlockUploadExperimentOn();
  return preference && experiment;
}

uint32_t COrviaServerBridge::Connect() {
  if (!service_) return kSendFailed;
  return kSendFailed;  // connecting arrives with the send service's operations
}

uint32_t COrviaServerBridge::CreatePublicLink(std::u16string*, std::u16string*, std::u16string*, uint16_t async,
                                              PublicLinkCallback callback, void*, uint8_t, uint8_t, std::string) {
  if (async && callback == nullptr) return kSendFailed;
  if (!service_) return kSendFailed;
  return kSendFailed;
}

uint32_t COrviaServerBridge::UploadFiles(UploadFilesRequest& request, CompletionCallback completion,
                                         ProgressCallback, void*) {
  if (request.async && completion == nullptr) return kSendBadArgument;
  if (request.file_paths.empty()) return kSendBadArgument;
  if (!service_) return kSendFailed;
  return kSendFailed;
}

void COrviaServerBridge::SetServiceValue(uint32_t value) {
  if (service_) service_->SetServiceValue(value);
}

bool COrviaServerBridge::GetUserDisplayName(std::u16string*) { return false; }

bool COrviaServerBridge::GetUserEmail(std::u16string*) { return false; }

bool COrviaServerBridge::SignOut(uint8_t) { return true; }

uint32_t COrviaServerBridge::CreateParcel(std::u16string*, std::u16string*, std::u16string*, uint16_t async,
                                          ParcelCallback callback, void*, uint8_t, uint8_t, std::string,
                                          std::u16string*, SourceApplication) {
  if (async && callback == nullptr) return kSendFailed;
  if (!service_) return kSendFailed;
  return kSendFailed;
}

void COrviaServerBridge::SetLocale(const std::string& locale) {
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  if (service_ && dm != nullptr) dm->SetLocale(locale);
}

bool COrviaServerBridge::IsAutomationEnabled() { return false; }

bool COrviaServerBridge::IsAutoTestGetPublicLinkEnabled(uint32_t*) { return false; }

void COrviaServerBridge::WriteErrorLog(const void*) {}

void COrviaServerBridge::WriteUploadSettings(const void*, uint32_t) {}

void COrviaServerBridge::WriteUploadReason(const void*) {}

bool COrviaServerBridge::CanSendToIndividuals() {
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  if (dm == nullptr) return false;
  std::shared_ptr<const UserLimits> limits = dm->GetLimits();
  return !limits || limits->can_send_to_individuals != 0;
}

void COrviaServerBridge::SetApiClientId(const std::string& id) {
  if (COrviaDataManager* dm = COrviaDataManager::GetInstance()) dm->SetApiClientId(id);
}

uint32_t COrviaServerBridge::OpenSentFilesPage() { return kSendFailed; }

bool COrviaServerBridge::IsFileExtensionAllowed(const std::string&) { return false; }

bool COrviaServerBridge::CheckForUpdates(const std::u16string&, std::string*, std::string*) { return false; }

bool COrviaServerBridge::IsServiceSupported() { return COrviaDataManager::GetInstance() != nullptr; }

bool COrviaServerBridge::IsNetworkAvailable() { return false; }

void COrviaServerBridge::SetUploadFolderName(const std::u16string& name) {
  if (COrviaDataManager* dm = COrviaDataManager::GetInstance()) dm->SetUploadFolderName(nimbrel::text::Utf16ToUtf8(name));
}

bool COrviaServerBridge::IsSharingRestricted() {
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

uint32_t COrviaServerBridge::SendInvitation(std::u16string*, std::vector<std::string>*, uint16_t async,
                                            InvitationCallback callback, uint8_t, void*) {
  if (async && callback == nullptr) return kSendFailed;
  if (!service_) return kSendFailed;
  return kSendFailed;
}

bool COrviaServerBridge::SendMessagingRequest(const std::string&) { return false; }

bool COrviaServerBridge::IsDefaultAccessModeNotOrgEverybody() {
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  if (dm == nullptr) return true;
  return dm->GetDefaultAccessMode() != "orgEverybody";
}

uint32_t COrviaServerBridge::CreateSharedWorkspace(const std::u16string&, CompletionCallback completion, void*,
                                                   std::vector<std::u16string>*, ProgressCallback, std::string*) {
  if (completion == nullptr) return kSendBadArgument;
  return kSendFailed;  // the synchronizer client is not part of this build yet
}

bool COrviaServerBridge::HasWorkspaceWorkflowFailed() { return false; }

void COrviaServerBridge::SetEventCallback(EventCallback) {}
