// The client of the synchronizer process (BrevantQuillSync.exe): its two
// pipe channels and their threads, the connect run that launches the
// synchronizer when its pipes are missing and relaunches it when they fail
// to open, the commands, the notification dispatch, the cache clear, and
// the shared state of the block uploads and shared workspaces.
//
// The process's client (GetInstance) is made on first use and shut down at
// process exit. Create makes further clients, for tests and tools.
//
// Threads: the connect runs, the cache clear, the block-upload monitors and
// the later workflow steps run on threads of their own and hold the client
// by shared pointer; Shutdown raises the interrupt signal, wakes their
// sleeps and waits a bounded time for them, joining each that ended, so
// none touches a destroyed client. The command thread and the notification
// thread are joined by Shutdown.
//
// Locks (plain mutexes), taken in the order connect, availability, resource
// map, upload map, then the command queue's; the stop lock and the detached
// threads' lock innermost, the workspace lock alone. What each guards is
// stated where it is declared. No host callback runs and no command is sent
// while a client lock is held, and every host callback is guarded so that
// what it throws stays with it.
#ifndef NIMBREL_SYNCHRONIZER_CLIENT_CSYNCHRONIZERCLIENT_H_
#define NIMBREL_SYNCHRONIZER_CLIENT_CSYNCHRONIZERCLIENT_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "include/IServerBridge.h"
#include "runtime/base/KQString.h"
#include "synchronizer/channel/ChannelInterruptSignal.h"
#include "synchronizer/client/SynchronizerSettings.h"
#include "synchronizer/commands/CCommands.h"
#include "synchronizer/commands/CNotifications.h"
#include "synchronizer/commands/CommandText.h"

// Block-upload finish and progress codes reported by this client.
constexpr uint32_t kWorkflowSuccess = 12;
constexpr uint32_t kWorkflowUnavailable = 13;
constexpr uint32_t kWorkflowBlockUploadFailed = 18;

// One pending block upload.
struct UploadRecord {
  UploadRequest request;
  CompletionCallback completion = nullptr;
  ProgressCallback progress = nullptr;
  void* context = nullptr;
};

enum class WorkspaceState : uint32_t { Created = 0, CreationRequested = 1, ShareLinkRequested = 2, Closed = 3 };

// One pending shared-workspace request.
struct WorkspaceRecord {
  CompletionCallback completion = nullptr;
  ProgressCallback progress = nullptr;
  void* context = nullptr;
  WorkspaceState state = WorkspaceState::Created;
  std::string collection_id;
  std::string name;
  std::vector<std::u16string> files;
  std::string view_type;
};

class CSynchronizerClient : public std::enable_shared_from_this<CSynchronizerClient> {
 public:
  // The process's client, made on first use: it takes the notification and
  // the commands channel names, then starts connecting. Throws KQException
  // "Unable to find user path" without a user profile (the next call tries
  // again). Every entry point of the process goes through here. It sets no
  // migration observer: the bridge's observer reaches this client.
  static CSynchronizerClient* GetInstance();

  // A started client of its own on the given channel names (the first
  // connect run is under way), which also becomes the data manager's
  // migration observer. Throws std::system_error when the connect run
  // cannot be started. The caller calls Shutdown when done.
  static std::shared_ptr<CSynchronizerClient> Create(const KQString& commands_name, const KQString& notification_name,
                                                     const SynchronizerSettings& settings);

  ~CSynchronizerClient();
  CSynchronizerClient(const CSynchronizerClient&) = delete;
  CSynchronizerClient& operator=(const CSynchronizerClient&) = delete;

  // Stops everything: later calls send nothing, sleeps and channel waits
  // end, both channels close, the notification and command threads are
  // joined, and detached threads are waited for (settings'
  // shutdown_wait_ms). Safe more than once; not from the client's threads.
  void Shutdown();

  // --- Connection ---

  // One connect run (up to connect_attempts): opens both channels,
  // launching the synchronizer when a pipe is missing, relaunching it when
  // a pipe fails to open otherwise. Connected: the notification thread
  // starts and, on the first connection, the command thread (which
  // registers for change notifications), else the registration is sent
  // here. Never connected and failed: pending block uploads finish with 13
  // and the client is unavailable. Raises nothing.
  void Connect();
  // Starts "<App Paths folder>/BrevantQuillSync.exe -c" when the folder is
  // absolute, holds no '"' and the file is a regular executable file;
  // never through a shell or a search path. True when it was started.
  bool LaunchSynchronizer();
  // Unless the host application ("Folinar.exe") runs: ends the process
  // that announced the synchronizer's window, only when it runs this user's
  // synchronizer executable, then launches again. True when it relaunched.
  bool RelaunchSynchronizer();
  // Closes both channels and joins the notification thread; true when no
  // step failed.
  bool CloseChannels();
  // Every pending block upload finishes with 13 (after the locks are
  // released); the client becomes unavailable.
  void FailPendingUploads();
  // "RegisterForChangeResourceNotification" with "endPointType" = "1".
  void RegisterForChangeNotifications();
  // On a thread of its own: waits up to clear_cache_polls x
  // clear_cache_poll_ms for a first connection, then sends
  // "ClearCacheForZDAPI". Silent on every failure.
  void StartClearCache();

  // Waits up to `timeout_ms` for the detached connect runs under way to
  // end; true when both channels are then open.
  bool WaitForConnectRuns(uint32_t timeout_ms);
  bool IsConnected() const;
  bool HasConnectedOnce() const { return connected_once_.load() != 0; }
  bool IsUnavailable() const { return unavailable_.load(); }
  std::string GetCommandsChannelName() const { return commands_.GetName(); }
  std::string GetNotificationChannelName() const { return notifications_.GetName(); }

  // --- Commands ---

  // Sends the command and returns its reply's pairs; empty after
  // command_attempts failed exchanges, when a value cannot be encoded, and
  // on the notification thread (which must not wait for itself). With
  // `reconnect` a failed exchange closes both channels and runs a connect
  // run on this thread before the next attempt; inside such a run no
  // further reconnect nests. A failed exchange without a reconnect closes
  // the commands channel, so no late reply is taken for the next one.
  CommandReply SendCommand(const std::string& command, const CommandParameters& parameters, uint8_t reconnect = 1);

  // --- Notifications (on the notification thread) ---

  // Routes by "type" (NotificationRoute.h); whatever a handler throws is
  // swallowed.
  void DispatchNotification(const NotificationPairs& pairs);

  // --- Block uploads (CSynchronizerClientBlockUpload.cpp) ---
  // The command thread turns each queued request into a job resource with
  // an upload operation; the job ends once, by the first of: notification 0
  // (12) or 1 and 3 (18), a poll of its monitor answered (14 with an asset
  // id, 16 without), the fifth unanswered poll (15), no job resource (17),
  // or a client that never connected (13). A synchronizer started again
  // counts its ids afresh: a monitor finishes its own request only, and an
  // id's entry goes only while it still names that request.

  // Records the request under a fresh uuid and queues it for the command
  // thread; while the client is unavailable a connect run starts first. A
  // client that was shut down finishes it with 13 at once.
  void QueueBlockUpload(const UploadRequest& request, CompletionCallback completion, ProgressCallback progress,
                        void* context);
  // The job known by `resource_id`, or the request `uuid`, finishes with
  // `code` once: the entries are removed and the locks released, then its
  // completion is called. No record: nothing.
  void FinishUploadByResource(uint32_t resource_id, uint32_t code, const std::u16string& detail);
  void FinishUpload(const std::string& uuid, uint32_t code, const std::u16string& detail);
  // The job's progress callback with `percent` held to 0..100; an unknown
  // id: nothing.
  void ReportBlockUploadProgress(uint32_t resource_id, uint32_t percent);

  // The job's commands, each with reconnect on. An id is the reply's "id"
  // when it is a whole number (decimal digits only, up to 2^31 - 1), else
  // -1 ("id=abc", "id=7x", no "id", a failed exchange).
  int32_t CreateRootResource(const std::string& urn);
  int32_t GetResourceId(const std::string& url);
  // "flags" goes only as "40000", when `flags` holds that bit.
  int32_t AddResource(int32_t parent, const std::string& url, uint32_t state, uint32_t flags);
  void AddParentResource(int32_t parent, int32_t id);
  // The upload operation: the file's path and name encoded once before the
  // command text encodes them again, as the synchronizer reads them; the
  // access token only when there is one.
  void AddResourceOperation(int32_t id, uint32_t order, const UploadRequest& request);
  void SetResourceState(int32_t id, uint32_t state);
  // True only when "STATUS" is exactly "OK"; then `*response` is "RESP" and
  // `*http_code` "HTTP_CODE", when present.
  bool GetSynchronizerOpResponse(int32_t id, std::string* response, uint32_t* http_code);

  // --- Shared workspace ---
  // A request lives from CreateSharedWorkspace until its first finish,
  // which removes its record and then calls its completion (code, outcome
  // text, collection id, context, link); later finishes find nothing. Its
  // start time stays for events until a later request purges it. Every
  // step looks its record up again by uuid, so a request finished meanwhile
  // (by the watchdog, say) is simply not found.

  // On the caller's thread, returning at once. Unavailable (or shut down):
  // completion 13 before the call returns, and a connect run. Else the
  // record "<name>_<local time>" under a fresh uuid, progress 15 on this
  // thread, the watchdog, and the creation on a thread of its own. Null
  // `files` or `view_type` count as empty.
  void CreateSharedWorkspace(const std::string& name, CompletionCallback completion, void* context,
                             const std::vector<std::u16string>* files, ProgressCallback progress,
                             const std::string* view_type);
  // Ends the pending request with `code`; false when there was none.
  bool FinishWorkspaceRequest(const std::string& uuid, uint32_t code, const std::u16string& link,
                              const std::u16string& detail);
  // The same without a link; on true the workflow-failed flag is set.
  bool FailWorkspaceRequest(const std::string& uuid, uint32_t code, const std::u16string& detail);
  void ReportWorkspaceProgress(const std::string& uuid, uint32_t code);
  // Milliseconds since the request started on the wall clock; 0 without a
  // start time or when the clock went back.
  uint64_t GetWorkspaceElapsedMs(const std::string& uuid);
  // A detached thread: after workspace_watchdog_ms a request still pending
  // ends with 28.
  void StartWorkspaceWatchdog(const std::string& uuid);
  // From Created only (once per request): progress 30 and the creation
  // command. 22 when it fails.
  void RunCreationStep(const std::string& uuid);
  void RunCreationAfterProvisioning(const std::string& name, const std::string& uuid, const std::string& view_type);
  // The "QNCommand" sub-commands; their replies are not examined.
  void SendCreateCollection(const std::string& name, const std::string& uuid, const std::string& view_type);
  void SendGetShareLinkTemplate(const std::string& collection_id, const std::string& uuid);
  void SendShareWithEveryone(const std::string& collection_id, const std::string& collaborator,
                             const std::string& role);
  void SendUploadFileFromMail(const std::string& uuid, const std::string& collection_id,
                              const std::string& file_path);
  // One command per file, in order; a file that cannot be handed over
  // raises event 30 and the next one goes on.
  void UploadMailFiles(const std::string& uuid, const std::string& collection_id,
                       const std::vector<std::u16string>& files);

  // The handlers of the workspace notifications (types 4, 5, 6, 20, 21, 24),
  // on the notification thread.
  void OnWorkspaceOverviewReady(const std::string& document);
  void OnWorkspaceFileAdded(const std::string& document);
  void OnWorkspaceError(const std::string& document);
  void OnCollectionCreated(const std::string& uuid, const std::string& document);
  void OnShareLinkTemplate(const std::string& uuid, const std::string& document);
  void OnProvisioningStatus(const std::string& document);
  // The collection-steps thread of a collection-created answer: accepts it,
  // then shares the collection with everyone and hands the mail's files
  // over, only for the request that accepted it. 29 when a step fails.
  void RunCollectionSteps(const std::string& uuid, const std::string& document, const std::string& collection_id,
                          const std::vector<std::u16string>& files);
  // A created collection moves a request from CreationRequested on (progress
  // 60, the share-link template asked for); an answer with an error or no
  // id ends it with 22. True when it ended the request.
  bool AcceptCreatedCollection(const std::string& uuid, const std::string& document);

  // --- Bridge slots 29 and 30 ---
  bool HasWorkspaceWorkflowFailed() const { return workflow_failed_.load() != 0; }
  void SetEventCallback(EventCallback callback) { event_callback_.store(callback); }
  EventCallback GetEventCallback() const { return event_callback_.load(); }

 private:
  friend class CSynchronizerClientTestPeer;
  struct DetachedCount;

  CSynchronizerClient(const KQString& commands_name, const KQString& notification_name,
                      const SynchronizerSettings& settings);
  // A client whose first connect run is under way.
  static std::shared_ptr<CSynchronizerClient> Start(const KQString& commands_name,
                                                    const KQString& notification_name,
                                                    const SynchronizerSettings& settings);
  // Shutdown's work; the destructor does not wait for detached threads.
  void Stop(bool wait_for_detached);

  // Runs `body` on a detached thread that holds the client; false when the
  // client is stopping or no thread could be made (`rethrow`: throw then).
  bool StartDetached(std::function<void(CSynchronizerClient&)> body, bool rethrow = false);
  void StartConnectRun(bool rethrow = false);
  // Sleeps up to `milliseconds`; false once the client is stopping.
  bool SleepInterruptibly(uint32_t milliseconds);
  // Under the connect lock.
  void StartNotificationThreadLocked();
  void StartCommandThread();
  // --- Block uploads ---
  // One job's monitor: its resource id, its request and the polls left
  // unanswered so far.
  struct BlockUploadMonitorState {
    uint32_t resource_id = 0;
    std::string uuid;
    uint32_t unanswered = 0;
  };
  // The command thread's turn at one queued request.
  void ServeUploadRequest(const UploadRequest& request);
  // Polls after `first_delay_ms`, then after the settings' delays while
  // unanswered; on a thread of its own.
  void MonitorBlockUpload(BlockUploadMonitorState state, uint32_t first_delay_ms);
  // Removes the id's entry when it still names `uuid`; true when it did.
  bool ReleaseResource(uint32_t resource_id, const std::string& uuid);
  bool IsUploadPending(const std::string& uuid);
  // Under the availability lock: takes every record out and marks the
  // client unavailable.
  void TakePendingUploadsLocked(std::vector<std::unique_ptr<UploadRecord>>* taken);
  // The record's completion with its texts, on the calling thread.
  static void Complete(const UploadRecord& record, uint32_t code, const std::u16string& detail);
  // The synchronizer executable as LaunchSynchronizer checks it.
  bool SynchronizerExecutable(std::string* path);

  // --- Shared workspace ---
  // Removes the record and, with `failed`, sets the workflow-failed flag,
  // both before the completion runs: a host reading slot 29 from its
  // completion sees this finish.
  bool EndWorkspaceRequest(const std::string& uuid, uint32_t code, const std::u16string& link,
                           const std::u16string& detail, bool failed);
  enum class CollectionAnswer { kEnded, kAccepted, kIgnored };
  CollectionAnswer TakeCreatedCollection(const std::string& uuid, const std::string& document);
  // Milliseconds since 1970 on the wall clock (or the settings' clock).
  int64_t WorkspaceNowMs() const;
  // The request an event's document names ("[uuid]", one trailing "_"
  // dropped) while it has a record or a start time; empty otherwise.
  std::string EventRequest(const std::string& uuid);
  // The host's event callback, read once; what it throws stays with it.
  void RaiseEvent(uint32_t event, const std::string& detail);

  const SynchronizerSettings settings_;
  ChannelInterruptSignal signal_;
  CCommands commands_;
  CNotifications notifications_;

  // Lock order: connect_mutex_, availability_mutex_, resource_mutex_,
  // upload_mutex_, then the command queue's own; stop_mutex_ and the
  // detached threads' lock (DetachedCount) are innermost and never held
  // together. workspace_mutex_ is taken alone. None is held across a
  // command exchange or a host callback.

  // Serialises the channels' opening, the launches and relaunches, the
  // closing and the starts of the notification and command threads; held
  // across a connect run's attempts and sleeps, never while a command is
  // sent.
  std::mutex connect_mutex_;
  bool command_thread_started_ = false;  // guarded by connect_mutex_

  // Held across a check of availability and what depends on it: queueing a
  // block upload, starting a connect run, and a failed run taking every
  // pending record. Writes of unavailable_ and connected_once_ happen under
  // it; reads may go without.
  std::mutex availability_mutex_;
  std::atomic<bool> unavailable_{false};
  std::atomic<uint32_t> connected_once_{0};

  // Guards resource_map_: a job's resource id to its request's uuid.
  std::mutex resource_mutex_;
  std::unordered_map<uint32_t, std::string> resource_map_;

  // Guards upload_records_: each pending block upload by its uuid. Held
  // while a request is queued, so the command queue's lock comes after it.
  std::mutex upload_mutex_;
  std::unordered_map<std::string, std::unique_ptr<UploadRecord>> upload_records_;

  // Guards the workspace requests and their start times; only to copy in
  // or out, never across another lock.
  std::mutex workspace_mutex_;
  std::unordered_map<std::string, WorkspaceRecord> workspace_records_;
  std::unordered_map<std::string, int64_t> workspace_start_times_;

  // Guards connect_runs_ and the waits on stopped_ and connect_runs_ended_;
  // stopping_ is written under it (so no sleep misses it) and read without.
  std::mutex stop_mutex_;
  std::atomic<bool> stopping_{false};
  std::condition_variable stopped_;
  uint32_t connect_runs_ = 0;  // detached runs under way
  std::condition_variable connect_runs_ended_;

  // The detached threads, with a lock of their own (see DetachedCount).
  std::shared_ptr<DetachedCount> detached_;

  // Lock-free.
  std::atomic<uint8_t> workflow_failed_{0};
  std::atomic<EventCallback> event_callback_{nullptr};
};

// --- Block upload ---

// The other finish codes of a block upload (12, 13 and 18 above).
constexpr uint32_t kWorkflowPolledWithAsset = 14;
constexpr uint32_t kWorkflowPollsUnanswered = 15;
constexpr uint32_t kWorkflowPolledWithoutAsset = 16;
constexpr uint32_t kWorkflowNoJobResource = 17;

// QueueBlockUpload on the process's client (made on first use, so it
// throws as GetInstance does).
void QueueBlockUploadOnInstance(const UploadRequest& request, CompletionCallback completion,
                                ProgressCallback progress, void* context);

#endif  // NIMBREL_SYNCHRONIZER_CLIENT_CSYNCHRONIZERCLIENT_H_
