// The shared-workspace request: its start, progress, finishes, watchdog,
// the creation step and the commands it sends.
#include <chrono>
#include <ctime>
#include <utility>

#include "platform/system/system.h"
#include "runtime/util/GuidUtils.h"
#include "runtime/util/TextUtils.h"
#include "synchronizer/client/CSynchronizerClient.h"
#include "synchronizer/client/WorkspaceText.h"

namespace {

constexpr char kQnCommand[] = "QNCommand";

// Keeps an exception of the host's callback from reaching the client's threads. A null completion
// is allowed and does nothing.
void CallCompletion(CompletionCallback completion, uint32_t code, const std::u16string& outcome,
                    const std::u16string& collection_id, void* context, const std::u16string& link) {
  if (completion == nullptr) return;
  try {
    completion(code, outcome, collection_id, context, link);
  } catch (...) {
    win::OutputDebugStringW(u"CSynchronizerClient: the workspace completion callback threw");
  }
}

// Division truncates toward zero, so times before 1970 are stepped down to the second they fall
// in: -1 ms gives 0, then -1. A failed conversion yields an all-zero time.
std::tm LocalTime(int64_t now_ms) {
  time_t seconds = static_cast<time_t>(now_ms / 1000);
  if (now_ms % 1000 < 0) --seconds;
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) local = std::tm{};
  return local;
}

}  // namespace

// Settings may supply the clock. Either source can move backwards, so code that subtracts these
// times must allow for a start that lies after now.
int64_t CSynchronizerClient::WorkspaceNowMs() const {
  if (settings_.workspace_clock_ms) return settings_.workspace_clock_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Records the request under a new uuid, then leaves it to detached threads. From there the record
// is ended by an answer, a failure or the watchdog, whichever removes it first.
void CSynchronizerClient::CreateSharedWorkspace(const std::string& name, CompletionCallback completion, void* context,
                                                const std::vector<std::u16string>* files, ProgressCallback progress,
                                                const std::string* view_type) {
  bool unavailable = false;
  {
    std::lock_guard<std::mutex> availability(availability_mutex_);
    // An unavailable client refuses this request but starts a connect run, so that a later one may
    // succeed. A stopping client refuses too.
    unavailable = unavailable_.load() || stopping_.load();
    if (unavailable_.load()) StartConnectRun();
  }
  if (unavailable) {
    // Called on the caller's thread, after availability_mutex_ is released and before any record
    // exists.
    CallCompletion(completion, kWorkflowUnavailable, u"", u"", context, u"");
    return;
  }
  const std::string collection_name = CollectionName(name, LocalTime(WorkspaceNowMs()));
  {
    // A run that failed meanwhile: connect again, the request goes on.
    std::lock_guard<std::mutex> availability(availability_mutex_);
    if (unavailable_.load()) StartConnectRun();
  }
  const std::string uuid = CreateGuidString();
  {
    std::lock_guard<std::mutex> lock(workspace_mutex_);
    WorkspaceRecord& record = workspace_records_[uuid];
    record.completion = completion;
    record.progress = progress;
    record.context = context;
    record.name = collection_name;
    // The files and view type are copied, so the caller's pointers need to live only for this
    // call.
    if (files != nullptr) record.files = *files;
    if (view_type != nullptr) record.view_type = *view_type;
    const int64_t now = WorkspaceNowMs();
    // Start times are kept apart from the records because they are read after a record is erased:
    // for the elapsed time in the outcome and for later events.
    workspace_start_times_[uuid] = now;
    // Only entries strictly older than the purge age go; the records are
    // ended by their watchdogs.
    for (auto it = workspace_start_times_.begin(); it != workspace_start_times_.end();) {
      // With the default age of 3600000 ms, an entry exactly one hour old stays and one of 3600001
      // ms goes. The first comparison spares entries from the future after the clock was set back.
      if (it->second < now && now - it->second > settings_.workspace_start_purge_ms) {
        it = workspace_start_times_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Reported before the watchdog and creation threads exist, so the host hears of the acceptance
  // ahead of their results.
  ReportWorkspaceProgress(uuid, kWorkspaceAccepted);
  StartWorkspaceWatchdog(uuid);
  // If the watchdog could not start, the record has already been ended. The creation step then
  // finds none and returns, and a second failure here has no effect.
  if (!StartDetached([uuid](CSynchronizerClient& client) { client.RunCreationStep(uuid); })) {
    FailWorkspaceRequest(uuid, kWorkspaceNotCreated, u"");
  }
}

// Ends the request without touching workflow_failed_, whatever the code. FailWorkspaceRequest is
// the one that sets it.
bool CSynchronizerClient::FinishWorkspaceRequest(const std::string& uuid, uint32_t code, const std::u16string& link,
                                                 const std::u16string& detail) {
  return EndWorkspaceRequest(uuid, code, link, detail, false);
}

bool CSynchronizerClient::FailWorkspaceRequest(const std::string& uuid, uint32_t code, const std::u16string& detail) {
  return EndWorkspaceRequest(uuid, code, u"", detail, true);
}

// The record is moved out and erased under the lock, so of several threads ending the same request
// one gets it and the others return false. This is what limits the host to a single completion per
// request.
bool CSynchronizerClient::EndWorkspaceRequest(const std::string& uuid, uint32_t code, const std::u16string& link,
                                              const std::u16string& detail, bool failed) {
  WorkspaceRecord record;
  {
    std::lock_guard<std::mutex> lock(workspace_mutex_);
    auto it = workspace_records_.find(uuid);
    if (it == workspace_records_.end()) return false;
    record = std::move(it->second);
    workspace_records_.erase(it);
  }
  if (failed) workflow_failed_.store(1);
  if (record.completion != nullptr) {
    // Runs after the lock is released: GetWorkspaceElapsedMs takes workspace_mutex_ again, and the
    // host's callback may start another request.
    CallCompletion(record.completion, code, WorkspaceOutcomeText(detail, GetWorkspaceElapsedMs(uuid)),
                   StringToWString(record.collection_id), record.context, link);
  }
  return true;
}

// Copies the callback and context under the lock but calls outside it, so a callback that enters
// the client again does not deadlock. A request that has ended reports nothing.
void CSynchronizerClient::ReportWorkspaceProgress(const std::string& uuid, uint32_t code) {
  ProgressCallback progress = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(workspace_mutex_);
    auto it = workspace_records_.find(uuid);
    if (it == workspace_records_.end()) return;
    progress = it->second.progress;
    context = it->second.context;
  }
  if (progress == nullptr) return;
  try {
    progress(code, u"", u"", context);
  } catch (...) {
    win::OutputDebugStringW(u"CSynchronizerClient::ReportWorkspaceProgress: the progress callback threw");
  }
}

// Answers 0 for an unknown or purged uuid, and also when the clock now stands before the start.
uint64_t CSynchronizerClient::GetWorkspaceElapsedMs(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(workspace_mutex_);
  auto it = workspace_start_times_.find(uuid);
  if (it == workspace_start_times_.end()) return 0;
  const int64_t now = WorkspaceNowMs();
  return now > it->second ? static_cast<uint64_t>(now - it->second) : 0;
}

// The watchdog is not cancelled when a request finishes. It wakes after its full wait, 60 seconds
// by default, finds no record and does nothing.
void CSynchronizerClient::StartWorkspaceWatchdog(const std::string& uuid) {
  const bool started = StartDetached([uuid](CSynchronizerClient& client) {
    // A client that stops ends its watchdogs without a finish.
    if (!client.SleepInterruptibly(client.settings_.workspace_watchdog_ms)) return;
    client.FailWorkspaceRequest(uuid, kWorkspaceTimedOut, u"");
  });
  if (!started) FailWorkspaceRequest(uuid, kWorkspaceNotCreated, u"");
}

// Moving the state from Created to CreationRequested under the lock claims the creation.
// OnProvisioningStatus makes the same move, so whichever comes second sees another state and
// stops.
void CSynchronizerClient::RunCreationStep(const std::string& uuid) {
  std::string name, view_type;
  try {
    std::lock_guard<std::mutex> lock(workspace_mutex_);
    auto it = workspace_records_.find(uuid);
    // A provisioning answer may have started the creation already: the
    // collection is asked for once.
    if (it == workspace_records_.end() || it->second.state != WorkspaceState::Created) return;
    it->second.state = WorkspaceState::CreationRequested;
    name = it->second.name;
    view_type = it->second.view_type;
  } catch (...) {
    FailWorkspaceRequest(uuid, kWorkspaceNotCreated, u"");
    return;
  }
  RunCreationAfterProvisioning(name, uuid, view_type);
}

// Reached from RunCreationStep and from OnProvisioningStatus, in both cases with the state already
// at CreationRequested. Since nobody else will then send the command, an exception here has to
// fail the request.
void CSynchronizerClient::RunCreationAfterProvisioning(const std::string& name, const std::string& uuid,
                                                       const std::string& view_type) {
  try {
    ReportWorkspaceProgress(uuid, kWorkspaceCreating);
    SendCreateCollection(name, uuid, view_type);
  } catch (...) {
    FailWorkspaceRequest(uuid, kWorkspaceNotCreated, u"");
  }
}

void CSynchronizerClient::SendCreateCollection(const std::string& name, const std::string& uuid,
                                               const std::string& view_type) {
  // The uuid travels with the command so that the answer can be matched to its record.
  CommandParameters parameters{{"cmd", "CreatePDFAtriumCollection"},
                               {"collectionName", name},
                               {"uuid", uuid},
                               {"x-user-action-name", "create_via_share"},
                               {"appLocale", "en-US"}};
  // An empty view type is left out of the command altogether rather than sent as an empty value.
  if (!view_type.empty()) parameters["landingPageViewType"] = view_type;
  SendCommand(kQnCommand, parameters, 1);
}

void CSynchronizerClient::SendGetShareLinkTemplate(const std::string& collection_id, const std::string& uuid) {
  SendCommand(kQnCommand, {{"cmd", "GetPDFAtriumShareLinkTemplate"}, {"collectionId", collection_id}, {"uuid", uuid}},
              1);
}

void CSynchronizerClient::SendShareWithEveryone(const std::string& collection_id, const std::string& collaborator,
                                                const std::string& role) {
  SendCommand(kQnCommand,
              {{"cmd", "SharePDFAtriumWithEveryone"},
               {"collectionId", collection_id},
               {"collaborator", collaborator},
               {"role", role}},
              1);
}

void CSynchronizerClient::SendUploadFileFromMail(const std::string& uuid, const std::string& collection_id,
                                                 const std::string& file_path) {
  SendCommand(kQnCommand,
              {{"cmd", "UploadFilesFromMailToQN"}, {"uuid", uuid}, {"collectionId", collection_id},
               {"filePath", file_path}},
              1);
}

// A file that cannot be sent raises an event and the loop goes on with the next. The request is
// not failed, and the event's detail is empty.
void CSynchronizerClient::UploadMailFiles(const std::string& uuid, const std::string& collection_id,
                                          const std::vector<std::u16string>& files) {
  for (const std::u16string& file : files) {
    try {
      SendUploadFileFromMail(uuid, collection_id, WStringToString(file));
    } catch (...) {
      RaiseEvent(kEventFileNotHandedOver, std::string());
    }
  }
}

void CSynchronizerClient::RaiseEvent(uint32_t event, const std::string& detail) {
  // Loaded once into a local, so a callback replaced by another thread cannot turn null between
  // the check and the call.
  const EventCallback callback = event_callback_.load();
  if (callback == nullptr) return;
  try {
    callback(event, detail);
  } catch (...) {
    win::OutputDebugStringW(u"CSynchronizerClient: the event callback threw");
  }
}
