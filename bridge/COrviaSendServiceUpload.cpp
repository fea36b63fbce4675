// COrviaSendService: the REST upload of files as multipart bodies, new
// assets or replacements, with its retry and folder recovery.
#include <fcntl.h>
#include <unistd.h>

#include <new>
#include <string>

#include "bridge/COrviaSendService.h"
#include "bridge/SendRequestBodies.h"
#include "bridge/UploadBody.h"
#include "bridge/UploadMultipart.h"
#include "identity/COrviaDataManager.h"
#include "network/CHttpRequest.h"
#include "platform/system/system.h"
#include "runtime/automation/CAutomationTestHooks.h"
#include "runtime/base/KQException.h"
#include "runtime/json/JSONDocument.h"
#include "runtime/util/FileUtils.h"
#include "runtime/util/ResultCodes.h"
#include "runtime/util/TextUtils.h"
#include "synchronizer/client/CSynchronizerClient.h"

namespace {

// Looked for below the root when an upload ends with 502: an upload that
// already went into it is not retried.
constexpr char kFallbackUploadFolder[] = "Files from Tarvo for Microsoft Outlook";
constexpr char kUploaderAgent[] = "Brevant Folinar (26.2.22031) / BZDFileStore Uploader";

// Owns one file descriptor and closes it on every way out of a scope, which is what lets
// BuildUploadBody return early at any step. Copying is barred because two owners would close the
// same number twice. A negative number means that nothing is open.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and says whether everything written reached the file.
  bool Close() {
    const int fd = fd_;
    // Given up before the close, so the destructor cannot close the number a second time, when it
    // may already belong to another file.
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// "[error][code]" of an answer, or empty.
std::string ErrorCodeOf(const CHttpRequest* request) {
  std::string body, code;
  if (request == nullptr) return code;
  request->GetResponseBody(&body);
  JSONDocument doc;
  doc.Parse(body.data(), body.size());
  if (!doc.GetString("[error][code]", &code)) code.clear();
  return code;
}

// Takes "[id]" from the answer, or an empty text when there is no request or no such member. The
// text is returned unchecked; CompleteUpload puts it through IsUsableId before using it.
std::string AssetIdOf(const CHttpRequest* request) {
  std::string body, id;
  if (request == nullptr) return id;
  request->GetResponseBody(&body);
  JSONDocument doc;
  doc.Parse(body.data(), body.size());
  if (!doc.GetString("[id]", &id)) id.clear();
  return id;
}

// The PDF-creation add-ins for spreadsheets, documents and slides always
// send by block upload.
bool IsBlockUploadSource(SourceApplication source) { return source == 5 || source == 6 || source == 7; }

// Hands the file to the synchronizer; false when its client cannot be had
// (no user profile folder).
bool QueueBlockUpload(const UploadRequest& upload, CompletionCallback completion, ProgressCallback progress,
                      void* context) {
  // Both exception types are caught here so that UploadFiles can report this one file as failed
  // and go on with the next, instead of leaving its loop through the outer catch.
  try {
    QueueBlockUploadOnInstance(upload, completion, progress, context);
    return true;
  } catch (const std::exception&) {
  } catch (const KQException&) {
  }
  win::OutputDebugStringW(u"COrviaSendService::UploadFiles: no synchronizer client");
  return false;
}

}  // namespace

void COrviaSendService::SetUploadBoundaryMaker(BoundaryMaker maker) {
  // A null maker puts the default back, so this setter never leaves a null pointer behind.
  // UploadAsset calls the maker without a check.
  boundary_maker_ = maker != nullptr ? maker : &MakeUploadBoundary;
}

// Starts one upload per path and returns the code of the last file only. With three files where
// the second cannot start and the third does, the result is kSendOk, and the failure of the second
// is known only through its completion. The checks ahead of the loop return a code without calling
// the completion at all.
uint32_t COrviaSendService::UploadFiles(const UploadFilesRequest& request, CompletionCallback completion,
                                        ProgressCallback progress, void* context) {
  try {
    if (!IsNetworkAvailable()) return kSendNetworkUnavailable;
    COrviaDataManager* dm = COrviaDataManager::GetInstance();
    if (dm == nullptr || dm->Initialize(nullptr) == 0) return kSendFailed;
    if (!EnsureSignedIn()) return kSendNotSignedIn;
    std::string parent;
    dm->GetUploadFolderId(&parent);
    // The upload folder comes first and the root stands in for it. The choice is made once, so all
    // files of a request start with the same parent.
    if (parent.empty()) dm->GetRootFolderId(&parent);
    if (parent.empty()) return kSendRequestNotBuilt;

    // A host may delete the bridge inside the completion of a file that never
    // went out: then the loop ends at once, touching nothing of this service.
    const std::shared_ptr<SendServiceGate> gate = gate_;
    uint32_t last = kSendOk;
    for (const std::u16string& path : request.file_paths) {
      UploadRequest one;
      one.file_path = WideToUtf8(path);
      one.file_name = GetFileNameFromPath(one.file_path);
      one.parent_folder_id = parent;
      one.flag = request.flag;
      one.overwrite = request.overwrite;
      // Looked up by the path exactly as it stands in file_paths, so a different spelling of the
      // same file finds no entry and the file goes out without an asset id.
      const auto replaced = request.replace_asset_ids.find(path);
      if (replaced != request.replace_asset_ids.end()) one.asset_id = WideToUtf8(replaced->second);

      // Stands when NewContext gives no context, so that case too is reported by the completion
      // below.
      uint32_t code = kSendFailed;
      if (IsBlockUploadEnabled() || IsBlockUploadSource(request.source_application)) {
        // The synchronizer ends it through the callbacks, on its threads.
        last = QueueBlockUpload(one, completion, progress, context) ? kSendOk : kSendFailed;
        if (last == kSendOk) continue;
        if (completion != nullptr) {
          completion(kWorkflowUnavailable, path, Utf8ToWide(one.file_name), context, u"");
          if (gate->IsClosed()) return last;
        }
        continue;
      }
      if (std::unique_ptr<SendOperationContext> operation = NewContext(kSendAssetUpload)) {
        operation->upload = one;
        operation->completion = completion;
        operation->progress = progress;
        operation->host_context = context;
        code = UploadAsset(std::move(operation));
      }
      // A file that never went out still ends with its one callback.
      last = code;
      // Covers only uploads that did not start. For kSendOk the completion is left to
      // CompleteUpload; calling it here as well would report the file twice.
      if (code != kSendOk && completion != nullptr) {
        completion(code, path, Utf8ToWide(one.file_name), context, Utf8ToWide(one.asset_id));
        if (gate->IsClosed()) return last;
      }
    }
    return last;
  } catch (...) {
    win::OutputDebugStringW(u"COrviaSendService::UploadFiles");
    return kSendFailed;
  }
}

// Settles which asset is meant, then builds the request and the body, and only then sends. Any
// code other than kSendOk from the steps before the send means nothing went out and the completion
// was not called, so the caller has to report it.
uint32_t COrviaSendService::UploadAsset(std::unique_ptr<SendOperationContext> context) {
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  if (dm == nullptr || !context) return kSendRequestNotBuilt;
  UploadRequest& upload = context->upload;
  if (upload.parent_folder_id.empty()) dm->GetRootFolderId(&upload.parent_folder_id);

  // An id given by the caller wins and no search is made. replacing_by_name is not set on this
  // path, so the metadata part is still sent along with the file.
  if (!upload.asset_id.empty()) {
    context->asset_id = upload.asset_id;
  } else if (upload.flag != 0 || upload.overwrite != 0) {
    std::string found;
    // A match is used only with flag 0 and overwrite set. With flag 1 and overwrite 1 the search
    // still runs, but its result is dropped and the file goes out as a new asset.
    if (dm->SearchFolder(upload.file_name, upload.parent_folder_id, &found, 0, 0) != 0 && !found.empty() &&
        upload.flag == 0 && upload.overwrite != 0) {
      context->asset_id = found;
      context->replacing_by_name = 1;
    }
  }

  std::string authorization;
  if (dm->GetAuthorizationHeader(&authorization) == 0 || authorization.empty()) return kSendNotSignedIn;
  // One boundary serves both the Content-Type header and the parts of the body, so it must be set
  // before either is built and not changed afterwards.
  context->boundary = boundary_maker_();
  std::unique_ptr<CHttpRequest> request = BuildUploadRequest(*context, authorization);
  if (!request) return kSendRequestNotBuilt;
  context->request = std::move(request);
  // A file that is gone or cannot be read whole ends here: an empty upload
  // could otherwise be answered as a success.
  if (!BuildUploadBody(context.get())) return kSendRequestNotBuilt;

  context->upload_path_wide = Utf8ToWide(upload.file_path);
  context->upload_name_wide = Utf8ToWide(upload.file_name);
  // The callback gets the raw pointer of the context, which stays the same when ownership moves to
  // SendAsync on the next line. The context must live as long as the request can report progress.
  context->request->SetProgressCallback(&COrviaSendService::OnUploadProgress, context.get());
  return SendAsync(std::move(context));
}

// An empty asset id gives a POST to "assets", any other a PUT to "assets/" and the id: for id "42"
// the address ends in "assets/42". The text is appended directly, so upload_base has to end with
// its own slash. Null means that a needed value was missing or the request could not be made.
std::unique_ptr<CHttpRequest> COrviaSendService::BuildUploadRequest(const SendOperationContext& context,
                                                                    const std::string& authorization) {
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  if (authorization.empty() || context.boundary.empty() || dm == nullptr ||
      (context.replacing_by_name != 0 && context.asset_id.empty())) {
    // Replacing by name without an id is refused here, as it would otherwise turn into a POST that
    // creates a new asset.
    return nullptr;
  }
  std::string url = dm->Snapshot().upload_base;
  if (url.empty()) return nullptr;
  const bool new_asset = context.asset_id.empty();
  if (new_asset) {
    url += "assets";
  } else {
    url += "assets/";
    if (!AppendPathSegment(&url, context.asset_id)) return nullptr;
  }
  std::unique_ptr<CHttpRequest> request(new (std::nothrow) CHttpRequest());
  if (!request || !request->GetRequest()) return nullptr;
  std::string client_id = dm->GetApiClientId();
  if (client_id.empty()) client_id = kDefaultApiClientId;
  request->SetURL(url);
  request->SetMethod(new_asset ? "POST" : "PUT");
  request->SetHeader("Authorization", authorization);
  request->SetHeader("Accept", kVeltrixMediaType);
  request->SetHeader("x-api-client-id", client_id);
  request->SetHeader("Content-Type", "multipart/mixed; boundary=\"" + context.boundary + "\"");
  request->SetHeader("User-Agent", kUploaderAgent);
  return request;
}

// Lays the body out as metadata, file header, file bytes and closing, in memory or in a temporary
// file depending on the total. It needs the boundary and the request already in the context. On
// false the context must not be sent.
bool COrviaSendService::BuildUploadBody(SendOperationContext* context) {
  if (context->boundary.empty() || (context->replacing_by_name != 0 && context->asset_id.empty()) ||
      !context->request) {
    return false;
  }
  const UploadRequest& upload = context->upload;
  std::string metadata;
  // A replacement found by name sends the file part alone, without the name and parent folder that
  // the metadata part carries.
  if (context->replacing_by_name == 0) {
    metadata = BuildMetadataPart(context->boundary, upload.file_name, upload.parent_folder_id);
    if (metadata.empty()) return false;
  }
  // One open file for the size and the bytes, so both describe the same
  // file; a FIFO, socket or device is refused without waiting.
  uint64_t file_size = 0;
  Descriptor source(OpenRegularFile(upload.file_path, &file_size));
  if (source.get() < 0) return false;
  std::string header, closing;
  if (!BuildFilePart(context->boundary, upload.file_name, upload.file_path, std::to_string(file_size), &header,
                     &closing)) {
    return false;
  }
  // The total counts the framing as well as the file: 300 bytes of metadata, 200 of header, 1000
  // of file and 50 of closing make 1550. This sum, not the file size, is held against the memory
  // limit and given to the request as payload size.
  const uint64_t total = metadata.size() + header.size() + file_size + closing.size();

  if (total <= kMemoryBodyLimit) {
    std::unique_ptr<uint8_t[]> buffer = ReadUploadBody(source.get(), file_size, metadata + header, closing);
    if (!buffer) return false;
    // The request is given the bare address. Moving the buffer into the context does not move the
    // bytes, so the address holds for as long as the context keeps the buffer.
    context->request->SetBodyData(buffer.get(), total);
    context->body_buffer = std::move(buffer);
  } else {
    const std::string path = MakeUniqueTempFilePath();
    if (path.empty()) return false;
    // O_EXCL makes the open fail if the path already exists, so no other file is overwritten, and
    // mode 0600 keeps the copy of the user's file readable by its owner only.
    Descriptor body(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (body.get() < 0) return false;
    context->body_file = path;  // from now on the context deletes it
    // The close is checked too, because a write error may show up only then, and a short body
    // would not match the announced size.
    if (!WriteUploadBody(source.get(), file_size, metadata + header, closing, body.get()) || !body.Close()) {
      return false;
    }
    context->request->SetBodyFile(path);
    // Reads the path back to make sure the request took the file; otherwise it could go out
    // without a body.
    if (context->request->GetRequest()->GetBodyFile().empty()) return false;
  }
  context->request->SetPayloadSize(total);
  return true;
}

// Decides on a retry first, then works out the code and asset id, and reports to the host only if
// no retry is on its way. For example, a 404 whose retry starts is silent here, and the host hears
// the outcome of the second attempt.
void COrviaSendService::CompleteUpload(uint32_t result, SendOperationContext* context) {
  bool retry_started = false;
  // Allows one retry per file: RetryUpload marks its context, and a marked one is reported as it
  // ended.
  if (context->retried == 0) {
    bool retry = false;
    if ((result == 400 && ErrorCodeOf(context->request.get()) == "DuplicateName") || result == 1007) {
      retry = true;
    } else if (result == 404 || result == 502) {
      retry = RecoverUploadFolder(result, *context);
    }
    // A retry that cannot start leaves retry_started false, so the host still gets its completion,
    // with the first result.
    if (retry) retry_started = RetryUpload(*context) == kSendOk;
  }
  uint32_t code = HttpStatusToResultCode(result);
  std::string asset_id = context->asset_id;
  if (asset_id.empty()) {
    asset_id = AssetIdOf(context->request.get());
    if (!IsUsableId(asset_id)) asset_id.clear();
    // A new asset the answer does not name cannot be sent on: no success.
    if (code == kSendOk && asset_id.empty()) code = kSendFailed;
  }
  CAutomationTestHooks* hooks = CAutomationTestHooks::GetInstance();
  if (hooks != nullptr && hooks->IsAutomationEnabled() != 0) {
    // Written for each finished attempt, including one that is being retried, and with the raw
    // result rather than the converted code.
    hooks->WriteUploadStatus(result, context->upload.file_path.c_str(), asset_id.c_str());
  }
  // A retry on its way reports for both; a closing service reports nothing.
  if (retry_started || context->completion == nullptr || gate_->IsClosed()) return;
  context->completion(code, Utf8ToWide(context->upload.file_path), Utf8ToWide(context->upload.file_name),
                      context->host_context, Utf8ToWide(asset_id));
}

// Returns whether a retry makes sense. A 404 always forgets the folder id and says yes. A 502 says
// no when the failed upload's parent is the fallback folder found below the root, and otherwise
// acts like a 404.
bool COrviaSendService::RecoverUploadFolder(uint32_t result, const SendOperationContext& failed) {
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  // The yes has no effect: without a data manager RetryUpload fails as well, and the first result
  // is reported.
  if (dm == nullptr) return true;
  if (result == 502) {
    const std::string root = dm->Snapshot().root_folder_id;
    std::string fallback;
    if (!root.empty() && dm->SearchFolder(kFallbackUploadFolder, root, &fallback, 1, 0) != 0 &&
        fallback == failed.upload.parent_folder_id) {
      return false;
    }
  }
  // The folder may be gone: the retry looks it up again.
  dm->ClearUploadFolderId(failed.upload.parent_folder_id);
  return true;
}

uint32_t COrviaSendService::RetryUpload(const SendOperationContext& failed) {
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  if (dm == nullptr) return kSendFailed;
  std::unique_ptr<SendOperationContext> retry = NewContext(kSendAssetUpload);
  if (!retry) return kSendFailed;
  // Asked anew rather than copied from the failed upload, since RecoverUploadFolder may just have
  // dropped that id. As in UploadFiles, the root is the second choice.
  dm->GetUploadFolderId(&retry->upload.parent_folder_id);
  if (retry->upload.parent_folder_id.empty()) dm->GetRootFolderId(&retry->upload.parent_folder_id);
  retry->upload.file_path = failed.upload.file_path;
  retry->upload.file_name = failed.upload.file_name;
  retry->upload.flag = failed.upload.flag;
  retry->upload.overwrite = failed.upload.overwrite;
  retry->completion = failed.completion;
  retry->progress = failed.progress;
  retry->host_context = failed.host_context;
  // Must be set before the upload starts, as its completion reads this mark to decide against a
  // further retry.
  retry->retried = 1;
  return UploadAsset(std::move(retry));
}
