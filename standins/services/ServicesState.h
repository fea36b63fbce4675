// Everything the services remember: the users of the configuration, the
// tokens the identity service issued, and per user the folders, assets (their
// bytes in files below the state folder), public links, parcels with their
// review state and invitations. Held in memory behind one mutex; every call
// is safe from any thread and answers copies.
//
// Calls that a route turns into an answer give an Outcome: the HTTP status
// and, for a failure, the error code and message the answer carries.
#ifndef NIMBREL_STANDINS_SERVICES_SERVICESSTATE_H_
#define NIMBREL_STANDINS_SERVICES_SERVICESSTATE_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standins/services/ServicesConfig.h"

namespace nimbrel::services {

struct Outcome {
  int status = 200;
  std::string code;  // error code of a failure ("NotFound", "DuplicateName", ...)
  std::string message;
  bool ok() const { return status >= 200 && status < 300; }
};

struct FolderInfo {
  std::string id;
  std::string owner;
  std::string name;
  std::string parent_id;  // empty for the root
};

struct AssetInfo {
  std::string id;
  std::string owner;
  std::string name;
  std::string parent_id;  // empty while a reserved asset sits in no folder
  std::string content_type;
  bool filled = false;    // false: reserved by a public link, no bytes yet
  uint64_t size = 0;
  std::string sha256;
  int version = 0;        // 1 after the first upload, +1 per replacement
  std::filesystem::path file;
};

struct PublicLinkInfo {
  std::string token;
  std::string asset_id;
  std::string url;
  bool for_review = false;
};

struct ParcelFile {
  std::string id;
  std::string name;
  int64_t size = 0;
  std::string content_type;
};

struct ParcelRequest {
  std::string subject;
  std::vector<ParcelFile> files;
  std::string public_link_token;
  std::vector<std::string> recipients;
  std::vector<std::string> predefined_recipients;
  bool for_review = false;
  bool can_make_comments = false;
  std::string user_agent;
};

struct ParcelInfo {
  std::string id;
  std::string owner;
  ParcelRequest request;
  std::string state;  // "ACTIVE", "PENDING" or "FAILED"
  std::string reason_for_failed_state;
  std::string preview_url;
  int polls = 0;
  std::vector<std::string> invitations;  // every invited address, in order
};

struct TokenAnswer {
  std::string access_token;
  int64_t expires_in_ms = 0;
  std::string refresh_token;
  UserConfig user;
};

enum class AuthStatus { kOk, kMissing, kUnknown, kExpired, kRevoked };

// What an upload left on disk, handed to CommitUpload.
struct UploadedFile {
  std::filesystem::path file;
  std::string content_type;
  uint64_t size = 0;
  std::string sha256;
};

class ServicesState {
 public:
  // `base_url` is the server's own https://host:port, for the links it makes.
  // Asset bytes live in state_dir/assets, uploads in progress in state_dir/tmp,
  // workspace files (Workspaces.h) in state_dir/workspace.
  ServicesState(ServicesConfig config, std::filesystem::path state_dir, std::string base_url);
  bool Prepare(std::string* error);  // makes the folders

  const ServicesConfig& config() const { return config_; }

  // Identity service.
  bool CheckClient(const std::string& client_id, const std::string& client_secret) const;
  // A one-time authorization code for the user whose sign-in code this is; "" for none.
  std::string IssueAuthorizationCode(const std::string& sign_in_code);
  Outcome RedeemAuthorizationCode(const std::string& code, TokenAnswer* out);
  Outcome RedeemRefreshToken(const std::string& refresh_token, TokenAnswer* out);
  Outcome RedeemDeviceToken(const std::string& device_id, const std::string& device_token, TokenAnswer* out);
  AuthStatus Authenticate(const std::string& access_token, std::string* user_id) const;
  // Ends the session the access token belongs to (expired or not): its access
  // and refresh tokens stop working. False for a token never issued.
  bool EndSession(const std::string& access_token);

  // Storage.
  std::string RootFolderId(const std::string& user);
  // The user's folders or assets ("folder" / "file") directly below `parent`.
  Outcome Children(const std::string& user, const std::string& parent, const std::string& object_type,
                   std::vector<FolderInfo>* folders, std::vector<AssetInfo>* assets) const;
  Outcome CreateFolder(const std::string& user, const std::string& parent, const std::string& name, FolderInfo* out);
  // The folder named like the configured upload folder below the root, if any.
  std::optional<FolderInfo> FindUploadFolder(const std::string& user);
  Outcome CreatePublicLink(const std::string& user, const std::string& asset_name, bool for_review,
                           PublicLinkInfo* link, AssetInfo* asset);
  std::filesystem::path NewUploadPath();
  // A new asset (asset_id empty) or the replacement of one. Without metadata a
  // replacement keeps the asset's name and folder. A name taken in the folder
  // gets " (1)", " (2)", ... before its extension.
  Outcome CommitUpload(const std::string& user, const std::string& asset_id, const std::string* name,
                       const std::string* parent_id, UploadedFile upload, AssetInfo* out);
  Outcome CreateParcel(const std::string& user, ParcelRequest request, ParcelInfo* out);
  Outcome PollParcel(const std::string& user, const std::string& parcel_id, ParcelInfo* out);
  Outcome Invite(const std::string& user, const std::string& parcel_id, const std::vector<std::string>& recipients,
                 ParcelInfo* out);
  std::optional<UserLimitsConfig> Limits(const std::string& user) const;
  // A one-time browser address that opens `page` for the user.
  std::string IssueBrowserJump(const std::string& user, const std::string& page);
  std::optional<std::string> RedeemBrowserJump(const std::string& token);

  // For tests and the demo.
  std::optional<UserConfig> User(const std::string& id) const;
  std::optional<FolderInfo> Folder(const std::string& id) const;
  std::optional<AssetInfo> Asset(const std::string& id) const;
  std::optional<ParcelInfo> Parcel(const std::string& id) const;
  // The asset behind a public link, by the link's last path segment.
  std::optional<AssetInfo> AssetOfLink(const std::string& link_id) const;
  std::vector<FolderInfo> Folders(const std::string& user) const;
  std::vector<AssetInfo> Assets(const std::string& user) const;
  std::vector<std::string> AccessTokens(const std::string& user) const;
  void ExpireAccessTokens();   // every issued access token expires now
  void ExpireRefreshTokens();  // every issued refresh token expires now
  void SetReview(ReviewScript review);  // for parcels created from now on

 private:
  struct Session {
    std::string user;
    bool ended = false;
  };
  struct Token {
    std::string user;
    std::string session;
    int64_t expires_ms = 0;
  };
  struct Code {
    std::string user;
    int64_t expires_ms = 0;
  };
  struct ParcelRecord {
    ParcelInfo info;
    ReviewScript review;
  };
  struct Jump {
    std::string user;
    std::string page;
  };

  const UserConfig* FindUser(const std::string& id) const;
  Outcome Issue(const std::string& user, const std::string& session, TokenAnswer* out);
  std::string RootLocked(const std::string& user);
  bool NameTaken(const std::string& user, const std::string& parent, const std::string& name,
                 const std::string& except_id) const;
  std::string FreeName(const std::string& user, const std::string& parent, const std::string& name,
                       const std::string& except_id) const;

  const ServicesConfig config_;
  const std::filesystem::path state_dir_;
  const std::string base_url_;
  const std::string jwt_key_;

  mutable std::mutex mu_;
  ReviewScript review_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Token> access_tokens_;
  std::map<std::string, Token> refresh_tokens_;
  std::map<std::string, Code> codes_;
  std::map<std::string, std::string> roots_;  // user -> root folder id
  std::map<std::string, FolderInfo> folders_;
  std::map<std::string, AssetInfo> assets_;
  std::map<std::string, PublicLinkInfo> links_;  // by token
  std::map<std::string, ParcelRecord> parcels_;
  std::map<std::string, Jump> jumps_;
};

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_SERVICESSTATE_H_
