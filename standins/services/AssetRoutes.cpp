/*
 * Takes multipart uploads and turns them into stored assets, whether new ones or new bytes for an
 * existing one. Upload settles the user, the target asset and the boundary before it touches the
 * body, then passes the body's pieces through MultipartReader into AssetUploadReader, which writes
 * them to disk. ServicesState is asked to commit only once the transfer, the framing and the parts
 * have each passed. The reader owns the file on disk until TakeFile; from there Upload must remove
 * it if the commit fails.
 */
#include "standins/services/AssetRoutes.h"

#include "standins/services/AssetUploadReader.h"
#include "standins/services/MultipartReader.h"
#include "standins/services/RouteHelpers.h"

namespace nimbrel::services {

AssetRoutes::AssetRoutes(ServicesState* state) : state_(state) {}

void AssetRoutes::Register(Router* router) {
  // The handlers capture this, so the object must outlive the router's use of them.
  router->Add("POST", "/upload/v1/assets", BodyMode::kStreamed, [this](Exchange& e) { Upload(e, std::string()); });
  router->Add("PUT", "/upload/v1/assets/([^/]+)", BodyMode::kStreamed, [this](Exchange& e) { Upload(e, e.Match(1)); });
}

void AssetRoutes::Upload(Exchange& exchange, const std::string& asset_id) {
  std::string user;
  if (!RequireUser(exchange, *state_, &user)) return;
  if (!asset_id.empty()) {
    const std::optional<AssetInfo> asset = state_->Asset(asset_id);
    // Another user's asset gets the same 404 as a missing one, so the answer does not reveal that
    // the id exists.
    if (!asset || asset->owner != user) return exchange.Error(404, "NotFound", "no such asset");
  }
  std::string boundary;
  std::string error;
  if (!MultipartReader::BoundaryFromContentType(exchange.Header("Content-Type"), &boundary, &error)) {
    return exchange.Error(400, "MalformedMultipart", error);
  }
  AssetUploadReader upload(state_->NewUploadPath(), /*metadata_required=*/asset_id.empty());
  MultipartReader reader(boundary, &upload);
  // A false from Feed does not make this false: ReadBody drains the rest and reports only whether
  // the client sent everything.
  const bool received = exchange.ReadBody([&](const char* data, size_t size) { return reader.Feed(data, size); });
  if (!received) return exchange.Error(400, "IncompleteBody", "the body ended early");
  if (!reader.Finish()) return exchange.Error(400, "MalformedMultipart", reader.error());
  if (!upload.Complete(&error)) return exchange.Error(400, "MalformedMultipart", error);

  const auto& metadata = upload.metadata();
  UploadedFile file{upload.TakeFile(), upload.content_type(), upload.size(), upload.sha256()};
  // Copied because file is moved into CommitUpload, and the failure branch still needs the path.
  const std::filesystem::path kept = file.file;
  AssetInfo asset;
  const Outcome outcome = state_->CommitUpload(user, asset_id, metadata ? &metadata->name : nullptr,
                                               metadata ? &metadata->parent_id : nullptr, std::move(file), &asset);
  if (!outcome.ok()) {
    std::error_code ec;
    std::filesystem::remove(kept, ec);
    return exchange.Error(outcome.status, outcome.code, outcome.message);
  }
  exchange.Json(outcome.status, {{"id", asset.id},
                                 {"name", asset.name},
                                 {"object_type", "file"},
                                 {"parent_id", asset.parent_id},
                                 {"content_type", asset.content_type},
                                 {"size", asset.size},
                                 {"sha256", asset.sha256},
                                 {"version", asset.version}});
}

}  // namespace nimbrel::services
