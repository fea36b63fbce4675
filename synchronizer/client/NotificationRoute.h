// Where a notification goes, decided from its pairs alone: the "type"
// number picks the handler, and the keys that handler reads are taken out
// here. Every text is hostile: numbers that do not fit are refused, and a
// block-upload notification (types 0 to 3) without both "type" and
// "resourceID" goes nowhere, a progress is held to 0..100, and an asset id
// that cannot be handed to the host reads as none.
#ifndef NIMBREL_SYNCHRONIZER_CLIENT_NOTIFICATIONROUTE_H_
#define NIMBREL_SYNCHRONIZER_CLIENT_NOTIFICATIONROUTE_H_

#include <cstdint>
#include <string>

#include "synchronizer/commands/CommandText.h"

enum class NotificationKind {
  kIgnored,
  kUploadDone,          // 0
  kUploadFailed,        // 1 and 3
  kUploadProgress,      // 2
  kOverviewReady,       // 4
  kFileAdded,           // 5
  kWorkspaceError,      // 6
  kCollectionCreated,   // 20, with a "[uuid]"
  kShareLinkTemplate,   // 21, with a "[uuid]"
  kProvisioningStatus,  // 24
};

struct NotificationRoute {
  NotificationKind kind = NotificationKind::kIgnored;
  uint32_t resource_id = 0;  // types 0 to 3
  uint32_t progress = 0;     // type 2: 0 to 100
  std::string asset_id;      // type 0: "[asset_id]" of the document, maybe empty
  std::string uuid;          // types 20 and 21: "[uuid]" of the document
  std::string document;      // "jsonresponse" (types 0 and 4 to 24)
};

NotificationRoute RouteNotification(const NotificationPairs& pairs);

// `asset_id`, or empty for one that is "." or ".." or holds a control
// character: the host names it in its later requests and shows it.
std::string UsableAssetId(const std::string& asset_id);

#endif  // NIMBREL_SYNCHRONIZER_CLIENT_NOTIFICATIONROUTE_H_
