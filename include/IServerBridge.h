// The library's one entry for a host: the factory makes a bridge, the host
// calls its operations from its own thread and deletes it. The order of the
// virtual functions is the interface with the host: never reorder them.
#ifndef NIMBREL_INCLUDE_ISERVERBRIDGE_H_
#define NIMBREL_INCLUDE_ISERVERBRIDGE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#define NIMBREL_EXPORT __attribute__((visibility("default")))

// Result of the REST and workflow operations and first argument of the send
// callbacks.
enum SendResult : uint32_t {
  kSendOk = 0,
  kSendFailed = 1,            // no service, discovery failed, async without callback, unexpected answer
  kSendRequestNotBuilt = 2,   // no request, no authorization header, no upload folder
  kSendEmptyBaseUri = 3,
  kSendBadArgument = 4,       // also sharing refused by the service
  kSendHttpFailure = 7,
  kSendNotSignedIn = 8,
  kSendNetworkUnavailable = 9,
  kSendCancelled = 10,
  kSendDiscoveryGone = 11,    // HTTP 410 from discovery during Connect
  kSendAnswerUnreadable = 19,
};

// The host surface that starts a send; picks a parcel's User-Agent tag, and
// 5, 6 and 7 force the block upload.
using SourceApplication = uint32_t;

// Callbacks: plain functions; each gets back the host's context pointer.
// Wide strings hold UTF-16.
using PublicLinkCallback = void (*)(uint32_t result, std::u16string& asset_id, std::u16string& public_link,
                                    std::u16string& public_link_token, void* context);
using InvitationCallback = void (*)(uint32_t result, std::u16string& asset_id, std::u16string& public_link,
                                    std::u16string& public_link_token, void* context);
using ParcelCallback = void (*)(uint32_t result, std::u16string& asset_id, std::u16string& preview_url,
                                uint8_t under_review, void* context, std::string* document_type);
// REST upload: SendResult, file path, file name, context, asset id. Block
// upload and workspace: a workflow code and the texts their workflows name.
using CompletionCallback = void (*)(uint32_t code, std::u16string text1, std::u16string text2, void* context,
                                    std::u16string text3);
// Answers 0 to cancel a REST upload. Called on the thread that runs the
// transfer, not the host's.
using ProgressCallback = uint8_t (*)(uint32_t percent_or_code, std::u16string text1, std::u16string text2,
                                     void* context);
using EventCallback = void (*)(uint32_t event_code, const std::string& detail);

// The host's upload argument.
struct UploadFilesRequest {
  std::vector<std::u16string> file_paths;
  uint8_t async = 0;        // async without completion callback is refused
  uint8_t flag = 0;
  uint8_t overwrite = 0;
  std::map<std::u16string, std::u16string> replace_asset_ids;  // file path -> asset to replace
  SourceApplication source_application = 0;
};

// One file of an upload, shared by the REST and the block upload.
struct UploadRequest {
  std::string file_path;  // UTF-8
  std::string file_name;
  std::string parent_folder_id;
  uint16_t flag = 0;
  uint16_t overwrite = 0;
  std::string request_uuid;  // set by the block upload
  std::string asset_id;      // empty for a new asset
};

class NIMBREL_EXPORT IServerBridge {
 public:
  IServerBridge();
  IServerBridge(const IServerBridge&);
  IServerBridge& operator=(const IServerBridge&);
  virtual ~IServerBridge();

  virtual bool IsBlockUploadEnabled() = 0;                                        // 1
  virtual uint32_t Connect() = 0;                                                 // 2
  virtual uint32_t CreatePublicLink(std::u16string* asset_id, std::u16string* file_path,
                                    std::u16string* public_link, uint16_t async, PublicLinkCallback callback,
                                    void* context, uint8_t refresh_account, uint8_t for_review,
                                    std::string document_type) = 0;               // 3
  virtual uint32_t UploadFiles(UploadFilesRequest& request, CompletionCallback completion,
                               ProgressCallback progress, void* context) = 0;     // 4
  virtual void SetServiceValue(uint32_t value) = 0;                               // 5
  virtual bool GetUserDisplayName(std::u16string* name) = 0;                      // 6
  virtual bool GetUserEmail(std::u16string* email) = 0;                           // 7
  virtual bool SignOut(uint8_t flag) = 0;                                         // 8
  virtual uint32_t CreateParcel(std::u16string* asset_id, std::u16string* file_path, std::u16string* preview_url,
                                uint16_t async, ParcelCallback callback, void* context, uint8_t refresh_account,
                                uint8_t for_review, std::string document_type,
                                std::u16string* public_link_token, SourceApplication source) = 0;  // 9
  virtual void SetLocale(const std::string& locale) = 0;                          // 10
  virtual bool IsAutomationEnabled() = 0;                                         // 11
  virtual bool IsAutoTestGetPublicLinkEnabled(uint32_t* value) = 0;               // 12
  virtual void WriteErrorLog(const void* text) = 0;                               // 13
  virtual void WriteUploadSettings(const void* text, uint32_t value) = 0;         // 14
  virtual void WriteUploadReason(const void* text) = 0;                           // 15
  virtual bool CanSendToIndividuals() = 0;                                        // 16
  virtual void SetApiClientId(const std::string& id) = 0;                         // 17
  virtual uint32_t OpenSentFilesPage() = 0;                                       // 18
  virtual bool IsFileExtensionAllowed(const std::string& extension) = 0;          // 19
  virtual bool CheckForUpdates(const std::u16string& registry_key, std::string* latest_version,
                               std::string* least_supported_version) = 0;         // 20
  virtual bool IsServiceSupported() = 0;                                          // 21
  virtual bool IsNetworkAvailable() = 0;                                          // 22
  virtual void SetUploadFolderName(const std::u16string& name) = 0;               // 23
  virtual bool IsSharingRestricted() = 0;                                         // 24
  virtual uint32_t SendInvitation(std::u16string* parcel_id, std::vector<std::string>* recipients, uint16_t async,
                                  InvitationCallback callback, uint8_t refresh_account, void* context) = 0;  // 25
  virtual bool SendMessagingRequest(const std::string& path) = 0;                 // 26
  virtual bool IsDefaultAccessModeNotOrgEverybody() = 0;                          // 27
  virtual uint32_t CreateSharedWorkspace(const std::u16string& name, CompletionCallback completion, void* context,
                                         std::vector<std::u16string>* files, ProgressCallback progress,
                                         std::string* view_type) = 0;             // 28
  virtual bool HasWorkspaceWorkflowFailed() = 0;                                  // 29
  virtual void SetEventCallback(EventCallback callback) = 0;                      // 30
};

namespace ServerBridgeType {
enum SBridge : uint32_t { Orvia = 0 };
}  // namespace ServerBridgeType

class NIMBREL_EXPORT CServerBridgeFactory {
 public:
  // A new bridge for type 0, owned by the caller; null for any other type or
  // when it cannot be made.
  static IServerBridge* CreateServerBridge(const ServerBridgeType::SBridge& type);

  CServerBridgeFactory& operator=(const CServerBridgeFactory&);
  CServerBridgeFactory& operator=(CServerBridgeFactory&&);
};

#endif  // NIMBREL_INCLUDE_ISERVERBRIDGE_H_
