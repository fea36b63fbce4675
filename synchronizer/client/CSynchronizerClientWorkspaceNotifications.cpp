// The synchronizer's answers to a shared-workspace request, on the
// notification thread: provisioning, the created collection, the share link,
// and the events the host hears of. No command is sent from that thread:
// what needs one runs on a thread of its own.
#include <utility>

#include "platform/system/system.h"
#include "runtime/util/LinkCheck.h"
#include "runtime/util/TextUtils.h"
#include "synchronizer/client/CSynchronizerClient.h"
#include "synchronizer/client/WorkspaceText.h"

void CSynchronizerClient::OnProvisioningStatus(const std::string& document) {
  if (document.empty()) return;
  const WorkspaceAnswer answer = ReadWorkspaceAnswer(document);
  const std::string& uuid = answer.uuid;
  // An error fails the request in whatever state it is, while the state check below applies to
  // good answers only. Without a uuid there is no request to fail.
  if (answer.error) {
    if (!uuid.empty()) FailWorkspaceRequest(uuid, kWorkspaceProvisioningError, HttpCodeReason(answer.http_code));
    return;
  }
  if (uuid.empty()) return;
  bool refused = false;
  std::string name, view_type;
  {
    std::lock_guard<std::mutex> lock(workspace_mutex_);
    auto it = workspace_records_.find(uuid);
    // Any other state means the creation was already claimed or refused, so a late or repeated
    // answer changes nothing.
    if (it == workspace_records_.end() || it->second.state != WorkspaceState::Created) return;
    // A quantity of 0 refuses only when a limit applies. Limited with 3 left goes on, and so does
    // unlimited with any quantity.
    if (answer.creation_limited && answer.creation_quantity == 0) {
      // Closed keeps RunCreationStep from claiming the record in the gap between this lock and the
      // failure reported below.
      it->second.state = WorkspaceState::Closed;
      refused = true;
    } else {
      it->second.state = WorkspaceState::CreationRequested;
      name = it->second.name;
      view_type = it->second.view_type;
    }
  }
  // The failures wait until the lock is released, because EndWorkspaceRequest takes
  // workspace_mutex_ itself.
  if (refused) {
    FailWorkspaceRequest(uuid, kWorkspaceCreationRefused, u"");
  } else if (name.empty()) {
    FailWorkspaceRequest(uuid, kWorkspaceNotCreated, u"");
  } else if (!StartDetached([name, uuid, view_type](CSynchronizerClient& client) {
               client.RunCreationAfterProvisioning(name, uuid, view_type);
             })) {
    FailWorkspaceRequest(uuid, kWorkspaceNotCreated, u"");
  }
}

// Copies the files while the record is at hand and passes the rest to a detached thread. An error
// or an answer without a collection id goes there too, with no files, and TakeCreatedCollection
// ends the request.
void CSynchronizerClient::OnCollectionCreated(const std::string& uuid, const std::string& document) {
  const WorkspaceAnswer answer = ReadWorkspaceAnswer(document);
  std::vector<std::u16string> files;
  if (!answer.error && !answer.collection_id.empty()) {
    std::lock_guard<std::mutex> lock(workspace_mutex_);
    auto it = workspace_records_.find(uuid);
    if (it != workspace_records_.end()) files = it->second.files;
  }
  const bool started =
      StartDetached([uuid, document, collection_id = answer.collection_id, files](CSynchronizerClient& client) {
        client.RunCollectionSteps(uuid, document, collection_id, files);
      });
  if (!started) FailWorkspaceRequest(uuid, kWorkspaceNotCreated, u"");
}

void CSynchronizerClient::RunCollectionSteps(const std::string& uuid, const std::string& document,
                                             const std::string& collection_id,
                                             const std::vector<std::u16string>& files) {
  // A collection is shared and filled only for the live request that took
  // it: an answer that came late, twice or for another state names a
  // collection this request does not own.
  if (TakeCreatedCollection(uuid, document) != CollectionAnswer::kAccepted) return;
  try {
    // The request for the share link has already gone out in TakeCreatedCollection, so sharing and
    // uploads follow it. If its answer finished the request meanwhile, a failure here finds no
    // record.
    if (!collection_id.empty()) SendShareWithEveryone(collection_id, "all", "viewer");
    if (!files.empty()) UploadMailFiles(uuid, collection_id, files);
  } catch (...) {
    FailWorkspaceRequest(uuid, kWorkspaceStepsFailed, u"");
  }
}

// True only if this call ended the request. An accepted collection gives false, as does an ignored
// answer.
bool CSynchronizerClient::AcceptCreatedCollection(const std::string& uuid, const std::string& document) {
  return TakeCreatedCollection(uuid, document) == CollectionAnswer::kEnded;
}

// kAccepted means the collection is stored and its link asked for, kEnded that this call failed
// the request, and kIgnored that no matching live request was there to change.
CSynchronizerClient::CollectionAnswer CSynchronizerClient::TakeCreatedCollection(const std::string& uuid,
                                                                                 const std::string& document) {
  try {
    const WorkspaceAnswer answer = ReadWorkspaceAnswer(document);
    if (answer.error || answer.collection_id.empty()) {
      return FailWorkspaceRequest(uuid, kWorkspaceNotCreated, HttpCodeReason(answer.http_code))
                 ? CollectionAnswer::kEnded
                 : CollectionAnswer::kIgnored;
    }
    {
      std::lock_guard<std::mutex> lock(workspace_mutex_);
      auto it = workspace_records_.find(uuid);
      // A repeated answer finds ShareLinkRequested and is ignored, so the first collection id is
      // not overwritten.
      if (it == workspace_records_.end() || it->second.state != WorkspaceState::CreationRequested) {
        return CollectionAnswer::kIgnored;
      }
      // Stored before the link is asked for: OnShareLinkTemplate falls back on this id, and the
      // completion hands it to the host.
      it->second.collection_id = answer.collection_id;
      it->second.state = WorkspaceState::ShareLinkRequested;
    }
    ReportWorkspaceProgress(uuid, kWorkspaceCollectionCreated);
    SendGetShareLinkTemplate(answer.collection_id, uuid);
    return CollectionAnswer::kAccepted;
  } catch (...) {
    // The state may already have moved on when the send throws, so the request is ended here
    // instead of being left to its watchdog.
    return FailWorkspaceRequest(uuid, kWorkspaceNoLink, u"") ? CollectionAnswer::kEnded : CollectionAnswer::kIgnored;
  }
}

void CSynchronizerClient::OnShareLinkTemplate(const std::string& uuid, const std::string& document) {
  try {
    const WorkspaceAnswer answer = ReadWorkspaceAnswer(document);
    std::string collection_id = answer.collection_id;
    // An answer need not repeat the collection id, and the one stored at creation then fills in.
    if (collection_id.empty()) {
      std::lock_guard<std::mutex> lock(workspace_mutex_);
      auto it = workspace_records_.find(uuid);
      if (it != workspace_records_.end()) collection_id = it->second.collection_id;
    }
    std::u16string link;
    // The template is tried first, and the base address is used only when the template gives no
    // link.
    const bool built = ExpandShareLinkTemplate(answer.share_link_template, collection_id, &link) ||
                       BuildDurableSpaceLink(answer.durable_link_base_uri, collection_id, &link);
    // Has to precede the finish, which erases the record that holds the progress callback. It is
    // reported whether or not a link was built.
    ReportWorkspaceProgress(uuid, kWorkspaceLinkAnswered);
    // The link goes into a mail: only a well-formed https link reaches the
    // host.
    if (built && IsSafeLink(WStringToString(link))) {
      FinishWorkspaceRequest(uuid, kWorkflowSuccess, link, u"");
      return;
    }
    if (built) win::OutputDebugStringW(u"CSynchronizerClient::OnShareLinkTemplate: the link is refused");
    FinishWorkspaceRequest(uuid, kWorkspaceNoLink, u"", HttpCodeReason(answer.http_code));
  } catch (...) {
    FailWorkspaceRequest(uuid, kWorkspaceNoLink, u"");
  }
}

// Maps an event's uuid to a known request, or to empty. One trailing underscore is dropped, so
// "abc_" is looked up as "abc". The start times are searched too, so events after the finish still
// count until the entry is purged.
std::string CSynchronizerClient::EventRequest(const std::string& uuid) {
  if (uuid.empty()) return std::string();
  std::string request = uuid;
  if (request.back() == '_') request.pop_back();
  std::lock_guard<std::mutex> lock(workspace_mutex_);
  const bool known = workspace_records_.count(request) != 0 || workspace_start_times_.count(request) != 0;
  return known ? request : std::string();
}

void CSynchronizerClient::OnWorkspaceOverviewReady(const std::string& document) {
  if (document.empty()) return;
  const std::string uuid = EventRequest(GetNotificationUuid(document));
  // The duration runs from the request's start time and so keeps growing after the completion was
  // called.
  if (!uuid.empty()) RaiseEvent(kEventOverviewReady, DurationDetail(GetWorkspaceElapsedMs(uuid)));
}

void CSynchronizerClient::OnWorkspaceFileAdded(const std::string& document) {
  if (document.empty()) return;
  const std::string uuid = EventRequest(GetNotificationUuid(document));
  if (!uuid.empty()) RaiseEvent(kEventFileAdded, DurationDetail(GetWorkspaceElapsedMs(uuid)));
}

void CSynchronizerClient::OnWorkspaceError(const std::string& document) {
  if (document.empty()) return;
  const WorkspaceAnswer answer = ReadWorkspaceAnswer(document);
  // An error for an unknown request is dropped. For a known one the host gets an event only, and
  // the request itself is not ended.
  if (EventRequest(answer.uuid).empty()) return;
  RaiseEvent(answer.workflow.empty() ? kEventError : kEventWorkflowError, WorkspaceErrorText(answer));
}
