// The synchronizer's shared workspaces: the "QNCommand" sub-commands of a
// workspace request, answered "status=OK" at once and worked off in the
// order they came on one thread of their own, against the workspace
// service:
//   CreatePDFAtriumCollection      provisioning (notification 24), then the
//                                  collection (20), then its overview (4)
//   GetPDFAtriumShareLinkTemplate  the share link's template and base (21)
//   SharePDFAtriumWithEveryone     the share; a failure is an error record (6)
//   UploadFilesFromMailToQN        the mail's file into the collection (5,
//                                  or 6); the file itself stays
// The fault script's "workspace" object changes each step (README.md).
//
// The service's address comes from discovery below the user's storage API
// base (kept in the cache that "ClearCacheForZDAPI" empties); the user's
// workspace key, which the service asks for, is read at start from the file
// NIMBREL_SYNC_WORKSPACE_KEY_FILE names. The key is never journaled.
#ifndef NIMBREL_STANDINS_SYNCHRONIZER_WORKSPACEWORKFLOW_H_
#define NIMBREL_STANDINS_SYNCHRONIZER_WORKSPACEWORKFLOW_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "standins/synchronizer/CommandTable.h"
#include "standins/synchronizer/ControlScript.h"
#include "standins/synchronizer/Journal.h"
#include "standins/synchronizer/Notifier.h"
#include "standins/synchronizer/ServicesClient.h"
#include "standins/synchronizer/SyncState.h"

namespace nimbrel::sync {

// The key in the file at `path` (its first line): false with `*error` when
// the file cannot be read, is not a regular file of this user, or others
// may read it.
bool ReadWorkspaceKey(const std::string& path, std::string* key, std::string* error);

class WorkspaceWorkflow {
 public:
  // `workspace_key` may be empty: every service step then fails.
  WorkspaceWorkflow(SyncState& state, Notifier& notifier, Journal& journal, ControlScript& control,
                    std::string workspace_key);
  // Stop.
  ~WorkspaceWorkflow();
  WorkspaceWorkflow(const WorkspaceWorkflow&) = delete;
  WorkspaceWorkflow& operator=(const WorkspaceWorkflow&) = delete;

  // Adds the four sub-commands; before the server starts serving.
  void Install(CommandTable& table);
  // Ends the transfer under way and the thread; later commands do nothing.
  void Stop();

 private:
  using Document = nlohmann::json;
  struct Answer {
    long status = 0;  // the HTTP status; 0 when none came
    Document body;    // the JSON answer (null when none)
    bool ok() const { return status >= 200 && status < 300; }
  };

  void Enqueue(std::function<void()> task);
  void Serve();
  // Waits; false once stopping.
  bool Sleep(int milliseconds);
  // The step as the script has it now, after its delay; empty once stopping.
  std::optional<WorkspaceStep> Step(WorkspaceStep WorkspaceScript::*step);

  void Create(const Params& params);
  void ShareLink(const Params& params);
  void Share(const Params& params);
  void Upload(const Params& params);

  // A JSON request to the service below its base, with the key.
  Answer Call(const std::string& method, const std::string& path, const Document& body);
  bool ServiceBase(std::string* base, std::string* reason);
  // The document with the step's keys laid over it, sent as `type`.
  void Notify(uint32_t type, Document document, const WorkspaceStep& step);
  // An error record (type 6) of `workflow`.
  void NotifyError(const std::string& uuid, const std::string& workflow, long code, const std::string& origin,
                   const std::string& reason, const std::string& custom, const WorkspaceStep& step);

  SyncState& state_;
  Notifier& notifier_;
  Journal& journal_;
  ControlScript& control_;
  const std::string key_;
  ServicesClient client_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<std::function<void()>> tasks_;
  std::map<std::string, std::string> requests_;  // collection id -> request uuid (the worker's)
  std::thread thread_;                           // last: it starts with the object
};

}  // namespace nimbrel::sync

#endif  // NIMBREL_STANDINS_SYNCHRONIZER_WORKSPACEWORKFLOW_H_
