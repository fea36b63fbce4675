/*
 * Answers the workspace service's HTTP requests, checking each one and leaving the state to
 * Workspaces. Handlers under /workspace/v1 begin with the key check, which yields the user or has
 * already written the error, so they then just return. The page and file links take no key and
 * depend on the collection being shared with everyone. Collections arrive as copies, so a handler
 * reads its snapshot without a lock. An upload is streamed to a temporary file and hashed on the
 * way, then handed over to the collection.
 */
#include "standins/services/WorkspaceRoutes.h"

#include <cstdio>
#include <utility>

#include "standins/services/RouteHelpers.h"
#include "standins/services/Sha256.h"

namespace nimbrel::services {
namespace {

using nlohmann::json;

// A collection's or file's name: not empty, no "/", no control character.
bool GoodName(const std::string& name) {
  // The limit of 1024 counts bytes, not characters.
  if (name.empty() || name.size() > 1024 || name.find('/') != std::string::npos) return false;
  // With a signed char, bytes from 0x80 up would be negative, fall below 0x20 and rule out every
  // non-ASCII name.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

WorkspaceRoutes::WorkspaceRoutes(Workspaces* workspaces, std::string base_url)
    : workspaces_(workspaces), base_url_(std::move(base_url)) {}

// The lambdas capture `this`, so this object must live as long as the router may call them. The
// handlers read the patterns' groups by number through Match, so adding a group shifts those
// numbers.
void WorkspaceRoutes::Register(Router* router) {
  router->Add("GET", "/workspace/v1/provisioning", BodyMode::kBuffered, [this](Exchange& e) { Provisioning(e); });
  router->Add("POST", "/workspace/v1/collections", BodyMode::kBuffered, [this](Exchange& e) { CreateCollection(e); });
  router->Add("GET", "/workspace/v1/collections/([^/]+)/share_link", BodyMode::kBuffered,
              [this](Exchange& e) { ShareLink(e); });
  router->Add("POST", "/workspace/v1/collections/([^/]+)/share", BodyMode::kBuffered, [this](Exchange& e) { Share(e); });
  router->Add("PUT", "/workspace/v1/collections/([^/]+)/files", BodyMode::kStreamed, [this](Exchange& e) { AddFile(e); });
  // The alternation is a non-capturing group, which keeps the id as Match(1) for both forms of the
  // link.
  router->Add("GET", "/workspace/(?:s|link/spaces)/([^/]+)", BodyMode::kBuffered, [this](Exchange& e) { Page(e); });
  router->Add("GET", "/workspace/s/([^/]+)/files/([^/]+)", BodyMode::kBuffered, [this](Exchange& e) { OpenFile(e); });
}

bool WorkspaceRoutes::RequireKey(Exchange& exchange, std::string* user) {
  // Checked before the key, so a request that lacks both gets 400 and not 401.
  if (exchange.Header("x-api-client-id").empty()) {
    exchange.Error(400, "MissingApiClientId", "the x-api-client-id header is required");
    return false;
  }
  *user = workspaces_->UserOfKey(exchange.BearerToken());
  if (!user->empty()) return true;
  exchange.Error(401, "Unauthorized", "no workspace key of a user");
  exchange.response().set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
  return false;
}

void WorkspaceRoutes::Provisioning(Exchange& exchange) {
  std::string user;
  if (!RequireKey(exchange, &user)) return;
  // With a limit of 3 and one collection made this gives true and 2; without a limit, false and
  // -1.
  const auto [limited, left] = workspaces_->Provisioning(user);
  exchange.Json(200, {{"creation_limited", limited}, {"creation_quantity", left}});
}

void WorkspaceRoutes::CreateCollection(Exchange& exchange) {
  std::string user;
  json body;
  // The order matters: the body is parsed once the key has passed, and the short circuit stops at
  // the first failure.
  if (!RequireKey(exchange, &user) || !ParseJsonObject(exchange, &body)) return;
  std::string name, view_type, locale;
  if (!ReadString(exchange, body, "name", true, &name) || !ReadString(exchange, body, "view_type", false, &view_type) ||
      !ReadString(exchange, body, "locale", false, &locale)) {
    return;
  }
  if (!GoodName(name)) return exchange.Error(400, "InvalidName", "a collection needs a name without \"/\"");
  const std::optional<Collection> made = workspaces_->Create(user, name, view_type, locale);
  if (!made) return exchange.Error(403, "CollectionLimitReached", "no more collections may be created");
  exchange.Json(201, {{"collection_id", made->id}, {"name", made->name}});
}

void WorkspaceRoutes::ShareLink(Exchange& exchange) {
  std::string user;
  if (!RequireKey(exchange, &user)) return;
  // Another user's collection gets the same 404 as a missing one, so the answer does not reveal
  // that the id exists.
  if (!workspaces_->FindOf(user, exchange.Match(1))) return exchange.Error(404, "NotFound", "no such collection");
  // The braces go out literally, as URI template variables for the client to fill in.
  exchange.Json(200, {{"share_link_template", base_url_ + "/workspace/s/{+space_id}"},
                      {"durable_link_base_uri", base_url_ + "/workspace/id/{+asset_id}"}});
}

void WorkspaceRoutes::Share(Exchange& exchange) {
  std::string user;
  json body;
  if (!RequireKey(exchange, &user) || !ParseJsonObject(exchange, &body)) return;
  std::string collaborator, role;
  if (!ReadString(exchange, body, "collaborator", true, &collaborator) ||
      !ReadString(exchange, body, "role", true, &role)) {
    return;
  }
  if (collaborator.empty() || (role != "viewer" && role != "editor")) {
    return exchange.Error(400, "InvalidRequest", "a share names a collaborator and the role viewer or editor");
  }
  // A collaborator named "all" opens the collection to everyone, in either role, because
  // SharedWithEveryone looks for that name.
  if (!workspaces_->Share(user, exchange.Match(1), collaborator, role)) {
    return exchange.Error(404, "NotFound", "no such collection");
  }
  exchange.Json(200, {{"collection_id", exchange.Match(1)}, {"collaborator", collaborator}, {"role", role}});
}

void WorkspaceRoutes::AddFile(Exchange& exchange) {
  std::string user;
  if (!RequireKey(exchange, &user)) return;
  const std::string id = exchange.Match(1);
  const std::string name = exchange.Param("name");
  // Both checks come before the temporary file is made, so a refused request leaves nothing on
  // disk.
  if (!workspaces_->FindOf(user, id)) return exchange.Error(404, "NotFound", "no such collection");
  if (!GoodName(name)) return exchange.Error(400, "InvalidName", "a file needs a name without \"/\"");
  // Straight to disk as it arrives.
  const std::filesystem::path upload = workspaces_->NewUploadPath();
  std::FILE* out = std::fopen(upload.c_str(), "wb");
  if (out == nullptr) return exchange.Error(500, "StorageError", "cannot store the file");
  Sha256 digest;
  uint64_t size = 0;
  bool written = true;
  // Hash, size and file are fed from the same chunks, so the stored digest needs no second pass
  // over the file.
  const bool received = exchange.ReadBody([&](const char* data, size_t length) {
    digest.Update(data, length);
    size += length;
    written = std::fwrite(data, 1, length, out) == length;
    return written;
  });
  // fclose stands first so that the file is closed even after a failed write. It also flushes
  // buffered bytes, so a full disk may show up here for the first time.
  written = std::fclose(out) == 0 && written;
  std::error_code ec;
  if (!received || !written) {
    std::filesystem::remove(upload, ec);
    return received ? exchange.Error(500, "StorageError", "cannot store the file")
                    : exchange.Error(400, "IncompleteBody", "the body ended early");
  }
  WorkspaceFile file;
  // Ownership is checked again here because the collection was last looked up before the body was
  // read. From this call on the upload belongs to Workspaces, which moves or removes it.
  if (!workspaces_->AddFile(user, id, upload, name, size, digest.FinishHex(), &file)) {
    return exchange.Error(404, "NotFound", "no such collection");
  }
  exchange.Json(201, {{"file_id", file.id}, {"name", file.name}, {"size", file.size}, {"sha256", file.sha256}});
}

void WorkspaceRoutes::Page(Exchange& exchange) {
  const std::optional<Collection> collection = workspaces_->Find(exchange.Match(1));
  if (!collection) return exchange.Html(404, "Not found", "There is no such workspace.");
  if (!collection->SharedWithEveryone()) return exchange.Html(403, "Not shared", "This workspace is not shared.");
  std::string names;
  for (const WorkspaceFile& f : collection->files) names += (names.empty() ? "" : ", ") + f.name;
  // Two files read "2 files: a.txt, b.txt.", one reads "1 file: a.txt." and an empty collection "0
  // files."
  exchange.Html(200, collection->name,
                std::to_string(collection->files.size()) + " file" + (collection->files.size() == 1 ? "" : "s") +
                    (names.empty() ? "." : ": " + names + "."));
}

void WorkspaceRoutes::OpenFile(Exchange& exchange) {
  const std::optional<Collection> collection = workspaces_->Find(exchange.Match(1));
  // Unlike the page, which answers 403, a file link gives an unshared workspace the same 404 as a
  // missing one.
  if (!collection || !collection->SharedWithEveryone()) return exchange.Error(404, "NotFound", "no such workspace");
  for (const WorkspaceFile& f : collection->files) {
    // Names need not be unique in a collection; the file added first under this name is the one
    // served.
    if (f.name == exchange.Match(2)) return StreamFile(exchange, f.file, f.size, "application/octet-stream");
  }
  exchange.Error(404, "NotFound", "no such file");
}

}  // namespace nimbrel::services
