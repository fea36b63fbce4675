// The object behind the bridge that runs the send feature's REST operations
// on the storage and send APIs: connect and limits, public links, uploads,
// parcels (polled while under review) and invitations.
//
// Operations run on the host's thread. Asynchronous requests carry a
// SendOperationContext; their one completion handler runs on the thread that
// receives the request manager's completions (the thread of the process's
// first request), calls the host back or starts the follow-up request (an
// upload's retry, a parcel's poll, a parcel made again without review), and
// frees the context. Upload progress reaches the host on the transfer's
// worker thread.
//
// An asynchronous operation answers 0 once its request is on its way, and
// then ends through its callback; 7 when the request manager refused it (as
// after a bridge's deletion), with no callback.
//
// Deleting the service shuts the request manager's queue down for the
// process: requests in flight end as cancelled and their contexts are freed
// (temporary bodies deleted), but no host callback is made for them, and no
// callback at all after the destructor returns. One service per process.
#ifndef NIMBREL_BRIDGE_CORVIASENDSERVICE_H_
#define NIMBREL_BRIDGE_CORVIASENDSERVICE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/SendOperationContext.h"
#include "bridge/SendServiceGate.h"
#include "identity/browser/CSignInSession.h"
#include "include/IServerBridge.h"

class CHttpRequest;
class COrviaDataManager;

class COrviaSendService {
 public:
  // Bodies up to this size are sent from memory, larger ones from a
  // temporary file.
  static constexpr uint64_t kMemoryBodyLimit = 26214400;
  // Polls of a parcel under review before it is made again without review
  // (counts 0 to 30).
  static constexpr int32_t kLastParcelPoll = 30;

  // Reaches the data manager and starts reachability monitoring on the
  // calling thread, which must pump its messages.
  COrviaSendService();
  // Closes the gate, shuts the request manager down, stops reachability.
  ~COrviaSendService();
  COrviaSendService(const COrviaSendService&) = delete;
  COrviaSendService& operator=(const COrviaSendService&) = delete;

  // The sign-in holder, made empty on first use; null when it cannot be made.
  CSignInSessionPtr* GetSession();

  // Written by the host; nothing reads it.
  void SetServiceValue(uint32_t value) { service_value_ = value; }
  uint32_t GetServiceValue() const { return service_value_; }

  // Reachable now (and the test library, when present, does not say the
  // internet is off).
  bool IsNetworkAvailable();

  // --- Connect, sign-in and limits ---

  // 0 connected; 9 offline; 8 no data manager, no token or not signed in;
  // 11 discovery answered 410; 7 discovery failed otherwise.
  uint32_t Connect();
  // The sign-in check; when signed in and no limits are held, fetches them.
  // The answer also goes through `signed_in` when given.
  bool EnsureSignedIn(uint16_t* signed_in = nullptr);
  // GET send API + "users/me/limits/", synchronously; its answer replaces
  // the limits record, the default access mode (when given) and the
  // restrictions flag.
  uint32_t RequestUserLimits();
  static void ClearUserLimits(COrviaDataManager* dm);
  // Null out pointers are not written; the answer is still given.
  bool GetUserEmail(std::u16string* email);
  bool GetUserDisplayName(std::u16string* name);
  // Both block-upload switches on; each read once per process.
  bool IsBlockUploadEnabled();

  // --- Public link ---

  // Reserves an asset for the file and asks for its link. Synchronous: the
  // answer's asset id and link go through the out pointers (on success
  // only; an answer without a usable id and a safe link is 1). Asynchronous:
  // 0 once the request is on its way; the callback gets the outcome (19 for
  // an answer that is not JSON or names no usable id and safe link).
  uint32_t CreatePublicLink(std::u16string* asset_id, const std::u16string* file_path, std::u16string* public_link,
                            uint16_t async, PublicLinkCallback callback, void* context, uint8_t refresh_account,
                            uint8_t for_review, const std::string& document_type);

  // --- Upload ---

  // Uploads every file into the upload folder, each as its own asynchronous
  // request. A pre-check failure (9, 1, 8, 2) is returned before any file is
  // touched, without a callback; otherwise each file ends with exactly one
  // completion callback, also one that could not be sent (at once, with its
  // code: 2 for a path that is no regular file). A host that deletes the
  // bridge inside such a callback ends the call there: the files after it
  // are neither sent nor reported. A new file whose answer names no usable
  // asset id ends with 1. Returns the last file's result.
  //
  // With both block-upload switches on, or from source application 5, 6 or
  // 7, each file goes to the synchronizer instead (result 0) and ends with a
  // workflow code (12 to 18) on the synchronizer client's threads; when its
  // client cannot be had, the file ends at once with 13 (result 1). These
  // callbacks come from the process's synchronizer client and do not end
  // with the bridge.
  uint32_t UploadFiles(const UploadFilesRequest& request, CompletionCallback completion, ProgressCallback progress,
                       void* context);
  // Sends one file (a kind-0 context). 0 when it is on its way; otherwise
  // the code, the context freed and no callback made.
  uint32_t UploadAsset(std::unique_ptr<SendOperationContext> context);

  // --- Parcels ---

  // Makes a parcel of an uploaded asset. Synchronous: the preview URL goes
  // through the out pointer. Asynchronous: 0 once on its way; a parcel made
  // for review is polled until it is ready, and the callback comes once.
  uint32_t CreateParcel(const std::u16string* asset_id, const std::u16string* file_path, std::u16string* preview_url,
                        uint16_t async, ParcelCallback callback, void* context, uint8_t refresh_account,
                        uint8_t for_review, const std::string& document_type,
                        const std::u16string* public_link_token, SourceApplication source);
  // Waits the poll delay, then GETs the parcel asynchronously (kind 3).
  uint32_t PollParcel(const std::u16string& parcel_id, const std::u16string& asset_id,
                      const std::u16string& file_path, ParcelCallback callback, void* context, int32_t poll_count,
                      const std::u16string& public_link_token, SourceApplication source);
  // The wait before each poll, 2 s unless a test sets another.
  void SetParcelPollDelay(std::chrono::milliseconds delay) { parcel_poll_delay_ = delay; }
  // Makes each upload's boundary; MakeUploadBoundary unless a test, which
  // needs to know a body's exact size, sets another. Null restores it.
  using BoundaryMaker = std::string (*)();
  void SetUploadBoundaryMaker(BoundaryMaker maker);

  // --- Invitations ---

  // Invites the recipients to the parcel; the answer's status decides (see
  // ParseInvitationResponse), synchronously or through the callback.
  uint32_t SendInvitation(const std::u16string* parcel_id, const std::vector<std::string>* recipients,
                          uint16_t async, InvitationCallback callback, uint8_t refresh_account, void* context);

  // --- Completion ---

  // The completion of every asynchronous request; context words: the
  // operation context and the service.
  static void OnRequestComplete(uint32_t result, CHttpRequest* request, void* context, void* service);
  // The progress function of uploads; cancels when the host answers 0.
  static void OnUploadProgress(uint32_t percent, CHttpRequest* request, void* context);

  // Answer readers; each answers a SendResult.
  static uint32_t ParseUserLimitsResponse(uint32_t result, CHttpRequest* request);
  // A 200 answer is a success only when it is JSON and names a usable asset
  // id and a safe link (IsSafeLink); otherwise it is 1 and `no_link`
  // (optional) is set. The outputs are written on success only.
  static uint32_t ParsePublicLinkResponse(uint32_t result, CHttpRequest* request, std::u16string* asset_id,
                                          std::u16string* public_link, std::u16string* token,
                                          bool* no_link = nullptr);
  // Decided by the status alone: 200 is a delivered invitation, whatever
  // its body. The outputs are written for 200, each empty unless the answer
  // gives it fit (a usable id, a safe link).
  static uint32_t ParseInvitationResponse(uint32_t result, CHttpRequest* request, std::u16string* asset_id,
                                          std::u16string* link, std::u16string* token);
  // A 200 answer is a success only with a safe preview link; the outputs are
  // written on success only.
  static uint32_t ParseParcelResponse(uint32_t result, CHttpRequest* request, const std::u16string& asset_id,
                                      std::u16string* preview_url, std::u16string* parcel_id, std::u16string* state);
  // The preview is empty unless safe; an "ACTIVE" parcel without one is 1.
  static uint32_t ParseParcelPollResponse(uint32_t result, CHttpRequest* request, std::u16string* state,
                                          std::u16string* preview_url, std::string* reason);

 private:
  // Pre-checks of the REST operations: network (when `check_network`),
  // discovery, sign-in. 0 or the failure's code.
  uint32_t PreCheck(bool check_network, bool refresh_account);
  // A request with the four JSON headers, or null with `*failure` = 2.
  std::unique_ptr<CHttpRequest> NewJsonRequest(const std::string& method, const std::string& url,
                                               uint32_t* failure);
  // Hands the context's request to the request manager with this service's
  // completion. 0, or 7 (the context freed) when the manager refused it.
  uint32_t SendAsync(std::unique_ptr<SendOperationContext> context);
  std::unique_ptr<SendOperationContext> NewContext(SendOperationKind kind);

  // Completions by kind, with the gate held and open.
  void CompleteUpload(uint32_t result, SendOperationContext* context);
  void CompleteParcel(uint32_t result, SendOperationContext* context);
  void CompleteParcelPoll(uint32_t result, SendOperationContext* context);
  // Public links and invitations answer in one form: read the answer by the
  // context's kind, then call the host's callback (the two callback types
  // are one signature).
  static void CompleteLinkAnswer(uint32_t result, SendOperationContext* context, PublicLinkCallback callback,
                                 const char16_t* where);

  // The upload's retry; 0 when it is on its way.
  uint32_t RetryUpload(const SendOperationContext& failed);
  // After a 404 or 502: false when the upload must not be retried.
  bool RecoverUploadFolder(uint32_t result, const SendOperationContext& failed);
  bool BuildUploadBody(SendOperationContext* context);
  std::unique_ptr<CHttpRequest> BuildUploadRequest(const SendOperationContext& context,
                                                   const std::string& authorization);

  // The parcel request, asynchronous or not (`context` null).
  uint32_t StartParcel(const std::u16string& asset_id, const std::u16string& file_path, std::u16string* preview_url,
                       bool async, ParcelCallback callback, void* host_context, uint8_t refresh_account,
                       uint8_t for_review, const std::string& document_type, const std::u16string& token,
                       SourceApplication source);

  std::unique_ptr<CSignInSessionPtr> session_;
  uint32_t service_value_ = 0;
  std::shared_ptr<SendServiceGate> gate_;
  std::chrono::milliseconds parcel_poll_delay_{2000};
  BoundaryMaker boundary_maker_;
};

#endif  // NIMBREL_BRIDGE_CORVIASENDSERVICE_H_
