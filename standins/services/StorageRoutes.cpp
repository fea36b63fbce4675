/*
 * Answers the storage HTTP routes by translating between JSON and ServicesState. Register binds
 * each path to a handler; apart from Discovery, the handlers first require a user, then read any
 * input, call the state and send its result or error. Folder and asset data stay in ServicesState,
 * so the handlers keep nothing between requests.
 */
#include "standins/services/StorageRoutes.h"

#include "standins/services/RouteHelpers.h"

namespace nimbrel::services {
namespace {

using nlohmann::json;

constexpr char kFolderType[] = "application/vnd.brevant.folder";

// Shared by all folder answers, so root, search, creation and upload-folder lookup describe a
// folder alike. A root shows an empty parent_id.
json FolderJson(const FolderInfo& folder) {
  return {{"id", folder.id}, {"name", folder.name}, {"object_type", "folder"}, {"parent_id", folder.parent_id},
          {"content_type", kFolderType}};
}

}  // namespace

StorageRoutes::StorageRoutes(ServicesState* state, std::map<std::string, std::string> bases)
    : state_(state), bases_(std::move(bases)) {}

// The handlers capture this, so the object must outlive the router's use of them. The group in the
// folders path captures the parent id that CreateFolder reads as Match(1).
void StorageRoutes::Register(Router* router) {
  router->Add("GET", "/api/base_uris", BodyMode::kBuffered, [this](Exchange& e) { Discovery(e); });
  router->Add("GET", "/api/v1/root", BodyMode::kBuffered, [this](Exchange& e) { Root(e); });
  router->Add("POST", "/api/v1/search", BodyMode::kBuffered, [this](Exchange& e) { Search(e); });
  router->Add("POST", "/api/v1/folders/([^/]+)", BodyMode::kBuffered, [this](Exchange& e) { CreateFolder(e); });
  router->Add("POST", "/send/v1/find_upload_folder", BodyMode::kBuffered, [this](Exchange& e) { FindUploadFolder(e); });
}

void StorageRoutes::Discovery(Exchange& exchange) {
  std::string user;
  if (!AllowAnonymous(exchange, *state_, &user)) return;
  json answer = json::object();
  for (const auto& [key, value] : bases_) answer[key] = value;
  exchange.Json(200, answer);
}

void StorageRoutes::Root(Exchange& exchange) {
  std::string user;
  if (!RequireUser(exchange, *state_, &user)) return;
  const std::string id = state_->RootFolderId(user);
  // RootFolderId creates the root if needed and folders are not removed, so the optional holds a
  // value here.
  exchange.Json(200, FolderJson(*state_->Folder(id)));
}

// Lists the direct children of one folder; both parent_id and object_type are required inside "q".
void StorageRoutes::Search(Exchange& exchange) {
  std::string user;
  json body;
  if (!RequireUser(exchange, *state_, &user) || !ParseJsonObject(exchange, &body)) return;
  auto q = body.find("q");
  if (q == body.end() || !q->is_object()) return exchange.Error(400, "InvalidRequest", "\"q\" must be an object");
  std::string parent;
  std::string type;
  if (!ReadString(exchange, *q, "parent_id", true, &parent) || !ReadString(exchange, *q, "object_type", true, &type))
    return;
  // Checked here because Children treats every type other than "folder" as a request for assets.
  if (type != "folder" && type != "file") {
    return exchange.Error(400, "InvalidRequest", "\"object_type\" must be \"folder\" or \"file\"");
  }
  std::vector<std::string> fields = {"name", "content_type", "id", "object_type"};
  if (auto metadata = body.find("metadata"); metadata != body.end()) {
    if (!metadata->is_array()) return exchange.Error(400, "InvalidRequest", "\"metadata\" must be an array");
    // A given metadata list replaces the default fields instead of extending them, so an empty
    // array yields empty objects.
    fields.clear();
    for (const auto& f : *metadata) {
      if (!f.is_string()) return exchange.Error(400, "InvalidRequest", "\"metadata\" must hold texts");
      fields.push_back(f.get<std::string>());
    }
  }
  std::vector<FolderInfo> folders;
  std::vector<AssetInfo> assets;
  const Outcome outcome = state_->Children(user, parent, type, &folders, &assets);
  if (!outcome.ok()) return exchange.Error(outcome.status, outcome.code, outcome.message);
  // Copies just the requested fields and silently skips those the item lacks: asking for "id" and
  // "size" on a folder returns only "id".
  auto pick = [&](const json& full) {
    json item = json::object();
    for (const auto& f : fields) {
      if (full.contains(f)) item[f] = full[f];
    }
    return item;
  };
  json results = json::array();
  for (const auto& folder : folders) results.push_back(pick(FolderJson(folder)));
  for (const auto& asset : assets) {
    results.push_back(pick({{"id", asset.id},
                            {"name", asset.name},
                            {"object_type", "file"},
                            {"content_type", asset.content_type},
                            {"parent_id", asset.parent_id},
                            {"size", asset.size}}));
  }
  exchange.Json(200, {{"results", results}});
}

void StorageRoutes::CreateFolder(Exchange& exchange) {
  std::string user;
  json body;
  std::string name;
  if (!RequireUser(exchange, *state_, &user) || !ParseJsonObject(exchange, &body) ||
      !ReadString(exchange, body, "name", true, &name)) {
    return;
  }
  FolderInfo folder;
  const Outcome outcome = state_->CreateFolder(user, exchange.Match(1), name, &folder);
  if (!outcome.ok()) return exchange.Error(outcome.status, outcome.code, outcome.message);
  // Passes on the state's own success status, which is 201 for a new folder.
  exchange.Json(outcome.status, FolderJson(folder));
}

void StorageRoutes::FindUploadFolder(Exchange& exchange) {
  std::string user;
  if (!RequireUser(exchange, *state_, &user)) return;
  const std::optional<FolderInfo> folder = state_->FindUploadFolder(user);
  // Looking up does not create the folder; a client that gets this 404 can make it through the
  // folders route.
  if (!folder) return exchange.Error(404, "NotFound", "no upload folder yet");
  exchange.Json(200, FolderJson(*folder));
}

}  // namespace nimbrel::services
