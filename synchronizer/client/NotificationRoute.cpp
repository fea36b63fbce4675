/*
 * Turns a notification's key and value pairs into a route: a handler kind and the fields that
 * handler needs. The type number is looked up in a table, then the upload numbers, the document
 * and the ids inside it are read as the type requires. The kind is set last, so any early return
 * leaves it at kIgnored, even if other fields were already filled.
 */
#include "synchronizer/client/NotificationRoute.h"

#include "runtime/json/JSONDocument.h"
#include "runtime/util/TextUtils.h"

namespace {

struct Row {
  uint32_t type;
  NotificationKind kind;
};

constexpr Row kRoutes[] = {
    {0, NotificationKind::kUploadDone},         {1, NotificationKind::kUploadFailed},
    {2, NotificationKind::kUploadProgress},     {3, NotificationKind::kUploadFailed},
    {4, NotificationKind::kOverviewReady},      {5, NotificationKind::kFileAdded},
    {6, NotificationKind::kWorkspaceError},     {20, NotificationKind::kCollectionCreated},
    {21, NotificationKind::kShareLinkTemplate}, {24, NotificationKind::kProvisioningStatus},
};

const std::string* Find(const NotificationPairs& pairs, const char* key) {
  auto it = pairs.find(key);
  return it == pairs.end() ? nullptr : &it->second;
}

// A missing key reads as the empty text, as the notification's sender
// means it.
std::string Text(const NotificationPairs& pairs, const char* key) {
  const std::string* value = Find(pairs, key);
  return value ? *value : std::string();
}

// A missing key gives 0 and succeeds, while a present text that does not parse fails. Negative
// numbers wrap: "-1" becomes 4294967295.
bool Number(const NotificationPairs& pairs, const char* key, uint32_t* value) {
  int32_t number = 0;
  const std::string* text = Find(pairs, key);
  if (text != nullptr && !ParseDecimalInt32(*text, &number)) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

// A percentage as sent, held to 0..100.
bool Percent(const NotificationPairs& pairs, const char* key, uint32_t* value) {
  int32_t number = 0;
  const std::string* text = Find(pairs, key);
  if (text != nullptr && !ParseDecimalInt32(*text, &number)) return false;
  *value = number < 0 ? 0 : number > 100 ? 100 : static_cast<uint32_t>(number);
  return true;
}

std::string DocumentString(const std::string& document, const char* path) {
  JSONDocument json;
  json.Parse(document.data(), document.size());
  std::string value;
  json.GetString(path, &value);
  return value;
}

}  // namespace

NotificationRoute RouteNotification(const NotificationPairs& pairs) {
  NotificationRoute route;
  uint32_t type = 0;
  if (!Number(pairs, "type", &type)) return route;
  const Row* row = nullptr;
  for (const Row& r : kRoutes) {
    if (r.type == type) row = &r;
  }
  if (row == nullptr) return route;

  if (type <= 3) {
    // Number reads a missing "type" as 0, which would pass for a finished upload, so the key's
    // presence is checked on its own.
    if (!Find(pairs, "type") || !Find(pairs, "resourceID")) return route;
    if (!Number(pairs, "resourceID", &route.resource_id)) return route;
    // A missing progress counts as 0, and "150" becomes 100.
    if (type == 2 && !Percent(pairs, "progress", &route.progress)) return route;
  }
  if (type != 1 && type != 2 && type != 3) route.document = Text(pairs, "jsonresponse");
  if (type == 0) route.asset_id = UsableAssetId(DocumentString(route.document, "[asset_id]"));
  if (type == 20 || type == 21) {
    route.uuid = DocumentString(route.document, "[uuid]");
    // Without a uuid the answer cannot be matched to a request, so it stays ignored.
    if (route.uuid.empty()) return route;
  }
  route.kind = row->kind;
  return route;
}

std::string UsableAssetId(const std::string& asset_id) {
  if (asset_id == "." || asset_id == ".." || HasControlCharacter(asset_id)) return std::string();
  return asset_id;
}
