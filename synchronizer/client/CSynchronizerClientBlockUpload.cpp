// The block upload: queueing, the job's commands on the command thread, the
// monitor's polls, and the one finish of every request.
#include <memory>
#include <string>
#include <utility>

#include "identity/COrviaDataManager.h"
#include "platform/system/system.h"
#include "runtime/json/JSONDocument.h"
#include "runtime/settings/RegistrySettings.h"
#include "runtime/uri/UrlCodec.h"
#include "runtime/util/GuidUtils.h"
#include "runtime/util/TextUtils.h"
#include "synchronizer/client/CSynchronizerClient.h"
#include "synchronizer/client/NotificationRoute.h"

namespace {

constexpr char kRootUrn[] = "urn://BlockUploadJob/";
constexpr char kJobUriPrefix[] = "https://BlockUploadJob/com.brevant.folinar.Orvia/Resource/Sync/";
// The job resource is added suspended; only this bit of its flags is sent.
constexpr uint32_t kJobFlags = 0x42000;
constexpr uint32_t kSentFlag = 0x40000;
constexpr uint32_t kStateSuspend = 0;
constexpr uint32_t kStateOperate = 5;

// Any number outside 1 to 5, including kStateSuspend, falls to "suspend", so an unknown state
// cannot start a job by accident.
const char* ResourceStateVerb(uint32_t state) {
  switch (state) {
    case 1: return "create";
    case 2: return "request";
    case 3: return "update";
    case 4: return "delete";
    case 5: return "operate";
    default: return "suspend";
  }
}

// The reply's "id" when it is a whole number that fits, else -1.
int32_t ReplyId(const CommandReply& reply) {
  auto it = reply.find("id");
  if (it == reply.end()) return -1;
  const std::string& text = it->second;
  // The limit of ten digits keeps stoll from overflowing, and the digit test refuses signs and
  // spaces. So -1 can only mean failure, while 0 remains a valid id.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  const long long value = std::stoll(text);
  // 2147483647 is returned as it stands; 2147483648 also has ten digits but does not fit, so it
  // becomes -1.
  return value > INT32_MAX ? -1 : static_cast<int32_t>(value);
}

// The file path or name as the operation carries it: encoded once here,
// and again by the command text. A text that cannot be encoded goes empty.
std::string EncodedOnce(const std::string& text) {
  uint64_t needed = 0;
  // The first call passes no buffer and only learns the size; the second writes into a string of
  // exactly that size.
  UrlEncodeQueryValue(text.data(), text.size(), nullptr, &needed);
  std::string encoded(needed, '\0');
  uint64_t length = needed;
  // A second length that differs from the first counts as failure too, so a partly filled buffer
  // is never returned.
  if (UrlEncodeQueryValue(text.data(), text.size(), encoded.data(), &length) != kUrlCodecDone || length != needed) {
    return std::string();
  }
  return encoded;
}

// The "[asset_id]" of a poll's "RESP": percent-encoded JSON. Empty when it
// cannot be decoded or parsed, or names no usable id.
std::string AssetIdOfResponse(const std::string& response) {
  if (response.empty()) return std::string();
  const UrlDecodedValue decoded = UrlDecodeAlloc(response.data(), response.size());
  if (!decoded) return std::string();
  JSONDocument json;
  json.Parse(decoded.view().data(), decoded.view().size());
  std::string asset_id;
  if (json.HasParseError() || !json.GetString("[asset_id]", &asset_id)) return std::string();
  return UsableAssetId(asset_id);
}

}  // namespace

void QueueBlockUploadOnInstance(const UploadRequest& request, CompletionCallback completion,
                                ProgressCallback progress, void* context) {
  CSynchronizerClient::GetInstance()->QueueBlockUpload(request, completion, progress, context);
}

// Every request ends in one completion. A request accepted here gets a record under a new uuid,
// and whoever removes that record later reports the result.
void CSynchronizerClient::QueueBlockUpload(const UploadRequest& request, CompletionCallback completion,
                                           ProgressCallback progress, void* context) {
  auto record = std::make_unique<UploadRecord>(UploadRecord{request, completion, progress, context});
  if (!stopping_.load()) {
    // Availability, records and queue are held across the check and the
    // insertion, so a failing connect run either finds the record or
    // leaves the client unavailable for the run this one starts.
    std::lock_guard<std::mutex> availability(availability_mutex_);
    if (unavailable_.load()) StartConnectRun();
    std::lock_guard<std::mutex> uploads(upload_mutex_);
    record->request.request_uuid = CreateGuidString();
    // The command thread may pick the request up before its record is stored. That is harmless
    // because IsUploadPending needs upload_mutex_, which is held here until the record is in the
    // map.
    commands_.Enqueue(record->request);
    // The uuid is copied out first because the assignment below evaluates its right side first,
    // which leaves record null before the key would be read.
    const std::string uuid = record->request.request_uuid;
    upload_records_[uuid] = std::move(record);
    return;
  }
  // The client is stopping, so the request was never queued and has no entry in the map. It is
  // completed directly, on the caller's thread, since FinishUpload would find nothing.
  Complete(*record, kWorkflowUnavailable, u"");
}

// Creates the job suspended, maps its id to the uuid, starts the monitor, and only then attaches
// the operation and sets the job going. Both ways of finishing, by notification and by poll, are
// thus ready before the job can run.
void CSynchronizerClient::ServeUploadRequest(const UploadRequest& request) {
  const std::string& uuid = request.request_uuid;
  // Finished meanwhile (13 while unavailable): the host was told, and the
  // synchronizer would delete the file after the upload, so it is not sent.
  if (!IsUploadPending(uuid)) return;

  const int32_t root = CreateRootResource(kRootUrn);
  if (root < 0) {
    FinishUpload(uuid, kWorkflowNoJobResource, u"");
    return;
  }
  // The uuid at the end gives each request its own URL, even when the same file is uploaded twice.
  const std::string url = kJobUriPrefix + std::string(kRootUrn) + request.file_path + uuid;
  // A job already known under this URL is reused; only a negative id leads to adding one.
  int32_t id = GetResourceId(url);
  if (id < 0) id = AddResource(root, url, kStateSuspend, kJobFlags);
  if (id < 0) {
    FinishUpload(uuid, kWorkflowNoJobResource, u"");
    return;
  }
  const uint32_t resource_id = static_cast<uint32_t>(id);
  {
    // A synchronizer started again reuses ids: the newer job takes the id.
    std::lock_guard<std::mutex> resources(resource_mutex_);
    resource_map_[resource_id] = uuid;
  }
  BlockUploadMonitorState state;
  state.resource_id = resource_id;
  state.uuid = uuid;
  const uint32_t first_poll = settings_.block_upload_first_poll_ms;
  // The lambda captures copies because the monitor outlives this call. It starts before the last
  // three commands, whose results are not checked: if one of them is lost, the polls still bring
  // the request to an end.
  StartDetached([state, first_poll](CSynchronizerClient& client) { client.MonitorBlockUpload(state, first_poll); });

  AddParentResource(root, id);
  AddResourceOperation(id, 0, request);
  // This must come last: the job has to have its parent and its operation before it leaves the
  // suspended state.
  SetResourceState(id, kStateOperate);
}

// Polls until the job answers, the request is finished elsewhere, the polls run out or the sleep
// is interrupted. With three configured delays and unanswered starting at 0, the third miss makes
// it 3 and ends the request as kWorkflowPollsUnanswered.
void CSynchronizerClient::MonitorBlockUpload(BlockUploadMonitorState state, uint32_t first_delay_ms) {
  const size_t polls = settings_.block_upload_poll_delays_ms.size();
  // The index is within range because the body leaves the loop once unanswered reaches the size of
  // the list. An empty list therefore allows one poll, after first_delay_ms.
  for (uint32_t delay = first_delay_ms;; delay = settings_.block_upload_poll_delays_ms[state.unanswered]) {
    // An interrupted sleep ends the monitor without finishing the request; its record and its id
    // stay in the maps.
    if (!SleepInterruptibly(delay)) return;
    std::string response;
    uint32_t http_code = 0;
    if (GetSynchronizerOpResponse(static_cast<int32_t>(state.resource_id), &response, &http_code)) {
      // An answer about the id once another job took it is not this job's.
      if (ReleaseResource(state.resource_id, state.uuid)) {
        const std::string asset_id = AssetIdOfResponse(response);
        FinishUpload(state.uuid, asset_id.empty() ? kWorkflowPolledWithoutAsset : kWorkflowPolledWithAsset,
                     StringToWString(asset_id));
        return;
      }
      // The id was taken by another job or already released by a notification. A notification
      // releases the id before it removes the record, so the request can still look pending for a
      // moment; it is then counted as a miss and checked again.
      if (!IsUploadPending(state.uuid)) return;
    }
    if (++state.unanswered >= polls) {
      ReleaseResource(state.resource_id, state.uuid);
      FinishUpload(state.uuid, kWorkflowPollsUnanswered, u"");
      return;
    }
    // A notification may have finished the request during the wait, so polling stops and an id
    // still mapped to this uuid is given up.
    if (!IsUploadPending(state.uuid)) {
      ReleaseResource(state.resource_id, state.uuid);
      return;
    }
  }
}

// Comparing and erasing under one lock means that only one caller can get true for a mapping. The
// uuid test protects a newer job that has been given the same id.
bool CSynchronizerClient::ReleaseResource(uint32_t resource_id, const std::string& uuid) {
  std::lock_guard<std::mutex> resources(resource_mutex_);
  auto it = resource_map_.find(resource_id);
  if (it == resource_map_.end() || it->second != uuid) return false;
  resource_map_.erase(it);
  return true;
}

bool CSynchronizerClient::IsUploadPending(const std::string& uuid) {
  std::lock_guard<std::mutex> uploads(upload_mutex_);
  return upload_records_.count(uuid) != 0;
}

// --- The job's commands ---

int32_t CSynchronizerClient::CreateRootResource(const std::string& urn) {
  return ReplyId(SendCommand("CreateRootResource", {{"urn", urn}}));
}

int32_t CSynchronizerClient::GetResourceId(const std::string& url) {
  return ReplyId(SendCommand("GetId", {{"url", url}}));
}

int32_t CSynchronizerClient::AddResource(int32_t parent, const std::string& url, uint32_t state, uint32_t flags) {
  CommandParameters parameters{
      {"parent", std::to_string(parent)}, {"url", url}, {"state", ResourceStateVerb(state)}};
  // The value travels as hexadecimal digits without a prefix: 0x42000 & 0x40000 leaves 0x40000,
  // sent as "40000". Without that bit the parameter is left out altogether.
  if ((flags & kSentFlag) != 0) parameters["flags"] = "40000";
  return ReplyId(SendCommand("AddResource", parameters));
}

void CSynchronizerClient::AddParentResource(int32_t parent, int32_t id) {
  SendCommand("AddParentResource", {{"parent", std::to_string(parent)}, {"id", std::to_string(id)}});
}

void CSynchronizerClient::AddResourceOperation(int32_t id, uint32_t order, const UploadRequest& request) {
  const std::string resource = std::to_string(id);
  CommandParameters parameters{
      {"id", resource},
      {"req_order", std::to_string(order)},
      {"rid", resource},
      {"req_flags", "1"},
      {"req_handle", EncodedOnce(request.file_path)},
      {"req_filename", EncodedOnce(request.file_name)},
      {"req_parent_id", request.parent_folder_id},
      {"req_client_id", std::to_string(win::GetCurrentProcessId())},
      {"resp_params", "[id]"},
      {"reg_callback", "UploadToZDChainedOp"},
      {"operation_identifier", "BlockUploadJob"},
      {"req_deleteFileAfterOp", "TRUE"},
  };
  // Only on this channel, whose peer was checked when it opened.
  std::string token;
  // The token is optional: without a manager, or with a failed or empty result, the operation is
  // sent without this parameter.
  if (COrviaDataManager* dm = COrviaDataManager::GetInstance();
      dm != nullptr && dm->GetAccessToken(&token) != 0 && !token.empty()) {
    parameters["req_accessToken"] = token;
  }
  // The policy is consulted only when the request names an asset, since the second parameter
  // qualifies the first.
  if (!request.asset_id.empty()) {
    parameters["req_assetId"] = request.asset_id;
    if (IsInstantLinkAllowedByPolicy()) parameters["req_assetIdIsNotAssetUri"] = "TRUE";
  }
  SendCommand("AddResourceOperation", parameters);
}

void CSynchronizerClient::SetResourceState(int32_t id, uint32_t state) {
  SendCommand("SetState", {{"id", std::to_string(id)}, {"state", ResourceStateVerb(state)}});
}

// Returns true only for a STATUS of "OK". A failed command gives an empty reply, so the monitor
// counts it as unanswered just like a job that is not ready.
bool CSynchronizerClient::GetSynchronizerOpResponse(int32_t id, std::string* response, uint32_t* http_code) {
  const CommandReply reply = SendCommand("GetSynchronizerOpResponse", {{"id", std::to_string(id)}});
  auto status = reply.find("STATUS");
  if (status == reply.end() || status->second != "OK") return false;
  // An OK without RESP is still an answer: response stays as the caller passed it, and the
  // monitor, which passes an empty string, finishes with kWorkflowPolledWithoutAsset.
  if (auto it = reply.find("RESP"); it != reply.end()) *response = it->second;
  int32_t code = 0;
  if (auto it = reply.find("HTTP_CODE"); it != reply.end() && ParseDecimalInt32(it->second, &code)) {
    *http_code = static_cast<uint32_t>(code);
  }
  return true;
}

// --- Finishing ---

void CSynchronizerClient::FinishUploadByResource(uint32_t resource_id, uint32_t code, const std::u16string& detail) {
  std::string uuid;
  {
    std::lock_guard<std::mutex> resources(resource_mutex_);
    auto it = resource_map_.find(resource_id);
    // The first final notification removes the mapping, so a repeated one, or one for an unknown
    // id, ends here.
    if (it == resource_map_.end()) return;
    uuid = std::move(it->second);
    resource_map_.erase(it);
  }
  FinishUpload(uuid, code, detail);
}

// Notifications, the monitor and the command thread can all arrive here for the same uuid. Taking
// the record out under the lock decides which one reports; later callers find nothing and return.
void CSynchronizerClient::FinishUpload(const std::string& uuid, uint32_t code, const std::u16string& detail) {
  std::unique_ptr<UploadRecord> record;
  {
    std::lock_guard<std::mutex> uploads(upload_mutex_);
    auto it = upload_records_.find(uuid);
    if (it == upload_records_.end()) return;
    record = std::move(it->second);
    upload_records_.erase(it);
  }
  // Runs after the lock is released, so a completion that queues another upload does not block on
  // upload_mutex_.
  Complete(*record, code, detail);
}

void CSynchronizerClient::ReportBlockUploadProgress(uint32_t resource_id, uint32_t percent) {
  ProgressCallback progress = nullptr;
  void* context = nullptr;
  std::string path, name;
  {
    // Both locks are held at once here, resource_mutex_ first. Code that needs both must keep this
    // order or it can deadlock.
    std::lock_guard<std::mutex> resources(resource_mutex_);
    auto job = resource_map_.find(resource_id);
    if (job == resource_map_.end()) return;
    std::lock_guard<std::mutex> uploads(upload_mutex_);
    auto it = upload_records_.find(job->second);
    if (it == upload_records_.end() || it->second->progress == nullptr) return;
    progress = it->second->progress;
    context = it->second->context;
    path = it->second->request.file_path;
    name = it->second->request.file_name;
  }
  try {
    // Works on the copies taken above, with no lock held, so the callback may call back into the
    // client. Values over 100 are cut, for example 130 to 100.
    progress(percent > 100 ? 100 : percent, StringToWString(path), StringToWString(name), context);
  } catch (...) {
    win::OutputDebugStringW(u"CSynchronizerClient::ReportBlockUploadProgress: the progress callback threw");
  }
}
