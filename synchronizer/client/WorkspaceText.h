// The texts of the shared-workspace workflow, as plain functions: the
// collection name, what a workspace notification's document holds, the
// workspace link built from a share-link answer, the outcome text of a
// finish and the details of the host's events. Safe from any thread.
#ifndef NIMBREL_SYNCHRONIZER_CLIENT_WORKSPACETEXT_H_
#define NIMBREL_SYNCHRONIZER_CLIENT_WORKSPACETEXT_H_

#include <cstdint>
#include <ctime>
#include <string>

// Progress codes of a workspace request.
constexpr uint32_t kWorkspaceAccepted = 15;
constexpr uint32_t kWorkspaceCreating = 30;
constexpr uint32_t kWorkspaceCollectionCreated = 60;
constexpr uint32_t kWorkspaceLinkAnswered = 90;
// Its finish codes (12 and 13 are the client's kWorkflowSuccess and
// kWorkflowUnavailable).
constexpr uint32_t kWorkspaceProvisioningError = 20;
constexpr uint32_t kWorkspaceCreationRefused = 21;
constexpr uint32_t kWorkspaceNotCreated = 22;
constexpr uint32_t kWorkspaceNoLink = 23;
constexpr uint32_t kWorkspaceTimedOut = 28;
constexpr uint32_t kWorkspaceStepsFailed = 29;
// Events for the host's event callback.
constexpr uint32_t kEventWorkflowError = 24;  // an error record naming a workflow
constexpr uint32_t kEventError = 25;          // one naming none
constexpr uint32_t kEventOverviewReady = 26;
constexpr uint32_t kEventFileAdded = 27;
constexpr uint32_t kEventFileNotHandedOver = 30;

// "<name>_<local time as %Y-%m-%d_%H-%M-%S>", or "Untitled_<time>" for an
// empty name.
std::string CollectionName(const std::string& name, const std::tm& local_time);

// The keys of a workspace notification's document (types 4, 5, 6, 20, 21
// and 24). A key that is absent or holds another kind of value reads as its
// default: empty, false, 0, and -1 for the quantity. Integers are taken as
// signed 32-bit values.
struct WorkspaceAnswer {
  std::string uuid;
  bool error = false;
  std::string collection_id;
  int32_t http_code = 0;
  std::string share_link_template;
  std::string durable_link_base_uri;
  bool creation_limited = false;
  int32_t creation_quantity = -1;
  // Error records (type 6).
  std::string workflow;
  int32_t error_code = 0;
  std::string error_source, origin, kvi_error_code, error_reason, custom;
};
WorkspaceAnswer ReadWorkspaceAnswer(const std::string& document);

// "[uuid]" of the document, empty when absent.
std::string GetNotificationUuid(const std::string& document);
// "[error]" is a JSON true.
bool NotificationHasError(const std::string& document);

// The workspace link from a share-link template: the first of
// "{+space_id}", "{+workspace_id}", "{+project_id}" that the template holds
// is replaced, at its first place, by the collection id; a template without
// any has its text after the last "/" replaced. False (and `*link`
// untouched) for an empty template or id, or a template without "/" or
// placeholder. The link is decoded as UTF-8.
bool ExpandShareLinkTemplate(std::string share_template, const std::string& collection_id, std::u16string* link);
// The link from a durable base: its first "/id/" becomes "/link/spaces/",
// then its first "{+asset_id}" the collection id. False without either, or
// for an empty base or id.
bool BuildDurableSpaceLink(std::string base, const std::string& collection_id, std::u16string* link);

// "http_code:<code>" for a code other than 0, else empty.
std::u16string HttpCodeReason(int32_t http_code);
// A finish's outcome text: the reason, "|" when there is one, then
// "duration_ms:<elapsed>".
std::u16string WorkspaceOutcomeText(const std::u16string& reason, uint64_t elapsed_ms);
// "duration_ms:<elapsed>": the detail of events 26 and 27.
std::string DurationDetail(uint64_t elapsed_ms);
// The detail of an error record: "err:<kvi code>" or "err_code:<code>",
// then "|err_source:client|server", "|reason:...", "|err_detail:..." where
// the record has them.
std::string WorkspaceErrorText(const WorkspaceAnswer& answer);

#endif  // NIMBREL_SYNCHRONIZER_CLIENT_WORKSPACETEXT_H_
