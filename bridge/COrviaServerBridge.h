// The bridge a host gets from the factory: forwards to its send service, or
// reads and writes the data manager and the synchronizer client. Without a
// service every operation answers its fixed "no service" value.
#ifndef NIMBREL_BRIDGE_CORVIASERVERBRIDGE_H_
#define NIMBREL_BRIDGE_CORVIASERVERBRIDGE_H_

#include <memory>

#include "bridge/COrviaSendService.h"
#include "include/IServerBridge.h"

// Holds one send service and stands between that service and a host that sees only IServerBridge.
// The factory makes the service with a non-throwing new and moves it in even when it is null, so
// each override has to allow for a missing one. The callback and context pointer of an
// asynchronous call travel in a SendOperationContext until the completion needs them, so what the
// context points to must live that long. Destroying the bridge destroys the service.
class COrviaServerBridge : public IServerBridge {
 public:
  // `service` may be null: the bridge then answers as one without a service.
  explicit COrviaServerBridge(std::unique_ptr<COrviaSendService> service);
  // The service's destructor closes the gate it shares with requests in flight. This can block
  // until a completion on another thread ends; on the completion's own thread the gate's recursive
  // mutex lets a host callback delete the bridge.
  ~COrviaServerBridge() override;

  // Borrowed: null without a service, and dangling once the bridge is gone, since the bridge keeps
  // ownership.
  COrviaSendService* service() const { return service_.get(); }

  bool IsBlockUploadEnabled() override;
  uint32_t Connect() override;
  uint32_t CreatePublicLink(std::u16string* asset_id, std::u16string* file_path, std::u16string* public_link,
                            uint16_t async, PublicLinkCallback callback, void* context, uint8_t refresh_account,
                            uint8_t for_review, std::string document_type) override;
  uint32_t UploadFiles(UploadFilesRequest& request, CompletionCallback completion, ProgressCallback progress,
                       void* context) override;
  void SetServiceValue(uint32_t value) override;
  bool GetUserDisplayName(std::u16string* name) override;
  bool GetUserEmail(std::u16string* email) override;
  bool SignOut(uint8_t flag) override;
  // A created parcel may then be polled for, and the poll carries the same callback and file path.
  uint32_t CreateParcel(std::u16string* asset_id, std::u16string* file_path, std::u16string* preview_url,
                        uint16_t async, ParcelCallback callback, void* context, uint8_t refresh_account,
                        uint8_t for_review, std::string document_type, std::u16string* public_link_token,
                        SourceApplication source) override;
  void SetLocale(const std::string& locale) override;
  bool IsAutomationEnabled() override;
  bool IsAutoTestGetPublicLinkEnabled(uint32_t* value) override;
  void WriteErrorLog(const void* text) override;
  void WriteUploadSettings(const void* text, uint32_t value) override;
  void WriteUploadReason(const void* text) override;
  bool CanSendToIndividuals() override;
  void SetApiClientId(const std::string& id) override;
  uint32_t OpenSentFilesPage() override;
  bool IsFileExtensionAllowed(const std::string& extension) override;
  bool CheckForUpdates(const std::u16string& registry_key, std::string* latest_version,
                       std::string* least_supported_version) override;
  bool IsServiceSupported() override;
  bool IsNetworkAvailable() override;
  void SetUploadFolderName(const std::u16string& name) override;
  bool IsSharingRestricted() override;
  uint32_t SendInvitation(std::u16string* parcel_id, std::vector<std::string>* recipients, uint16_t async,
                          InvitationCallback callback, uint8_t refresh_account, void* context) override;
  bool SendMessagingRequest(const std::string& path) override;
  bool IsDefaultAccessModeNotOrgEverybody() override;
  uint32_t CreateSharedWorkspace(const std::u16string& name, CompletionCallback completion, void* context,
                                 std::vector<std::u16string>* files, ProgressCallback progress,
                                 std::string* view_type) override;
  bool HasWorkspaceWorkflowFailed() override;
  void SetEventCallback(EventCallback callback) override;

 private:
  // Sole owner. A unique_ptr member also keeps the bridge from being copied, so two bridges cannot
  // share a service.
  std::unique_ptr<COrviaSendService> service_;
};

#endif  // NIMBREL_BRIDGE_CORVIASERVERBRIDGE_H_
