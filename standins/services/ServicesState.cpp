#include "standins/services/ServicesState.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "standins/services/Tokens.h"

namespace nimbrel::services {
namespace {

// Compares secrets with CRYPTO_memcmp, whose running time does not depend on where the bytes
// differ. The length test comes first because the comparison reads a.size() bytes from both
// strings; only a length mismatch returns early.
bool SecretEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Compares byte by byte, so UTF-8 letters outside ASCII are not folded as characters. The cast to
// unsigned char is required because tolower is undefined for negative values other than EOF.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Outcome Fail(int status, std::string code, std::string message) { return Outcome{status, std::move(code), std::move(message)}; }

}  // namespace

// review_ is read from config_, not from the parameter, which has already been moved from; this
// relies on config_ being declared before review_ in the class. The JWT key is drawn anew for each
// object.
ServicesState::ServicesState(ServicesConfig config, std::filesystem::path state_dir, std::string base_url)
    : config_(std::move(config)),
      state_dir_(std::move(state_dir)),
      base_url_(std::move(base_url)),
      jwt_key_(RandomToken(32)),
      review_(config_.review) {}

// Creates the three working folders and stops at the first failure, leaving those already made in
// place. It can be repeated, since an existing directory is not an error.
bool ServicesState::Prepare(std::string* error) {
  for (const char* sub : {"assets", "tmp", "workspace"}) {
    std::error_code ec;
    const auto dir = state_dir_ / sub;
    std::filesystem::create_directories(dir, ec);
    // The mode is set explicitly because create_directories applies the process umask and leaves
    // an existing folder's mode alone; 0700 limits access to the owner.
    if (ec || ::chmod(dir.c_str(), 0700) != 0) {
      if (error) *error = "cannot make " + dir.string() + ": " + ec.message();
      return false;
    }
  }
  return true;
}

// Returns a pointer into config_, which is const, so it stays valid for the life of this object
// and needs no lock. Null means the id is not configured.
const UserConfig* ServicesState::FindUser(const std::string& id) const {
  for (const auto& user : config_.users) {
    if (user.id == id) return &user;
  }
  return nullptr;
}

// ---- identity ----

bool ServicesState::CheckClient(const std::string& client_id, const std::string& client_secret) const {
  // Without a configured secret every client is refused; otherwise an empty secret from the client
  // would match.
  if (config_.client_secret.empty()) return false;
  return client_id == config_.client_id && SecretEquals(client_secret, config_.client_secret);
}

// Picks the first configured user whose sign-in code matches and stores a short-lived code for
// RedeemAuthorizationCode. Users with no sign-in code are skipped, so they cannot sign in this
// way.
std::string ServicesState::IssueAuthorizationCode(const std::string& sign_in_code) {
  if (sign_in_code.empty()) return std::string();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& user : config_.users) {
    if (!user.sign_in_code.empty() && SecretEquals(user.sign_in_code, sign_in_code)) {
      std::string code = RandomToken(24);
      codes_[code] = Code{user.id, NowMs() + config_.authorization_code_lifetime_ms};
      return code;
    }
  }
  return std::string();
}

// Creates and records the token pair for an existing session. The caller must hold mu_, as the
// three Redeem methods do; locking here would deadlock, since std::mutex is not recursive. On
// failure *out is untouched.
Outcome ServicesState::Issue(const std::string& user, const std::string& session, TokenAnswer* out) {
  const UserConfig* config = FindUser(user);
  if (config == nullptr) return Fail(400, "invalid_grant", "the user is no longer known");
  const int64_t now = NowMs();
  TokenAnswer answer;
  answer.access_token = RandomToken(32);
  // The client is told a duration, while the records below keep an absolute time: with a lifetime
  // of 60000 ms and now at 1000000, the answer says 60000 and the record holds 1060000.
  answer.expires_in_ms = config_.access_token_lifetime_ms;
  answer.refresh_token = MakeRefreshJwt(jwt_key_, user, session, config_.refresh_token_lifetime_ms);
  answer.user = *config;
  access_tokens_[answer.access_token] = Token{user, session, now + config_.access_token_lifetime_ms};
  refresh_tokens_[answer.refresh_token] = Token{user, session, now + config_.refresh_token_lifetime_ms};
  *out = std::move(answer);
  return Outcome{};
}

// Exchanges a code for tokens in a new session. Lookup and removal happen under one lock, so two
// concurrent calls cannot both redeem the same code.
Outcome ServicesState::RedeemAuthorizationCode(const std::string& code, TokenAnswer* out) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return Fail(400, "invalid_grant", "unknown or used authorization code");
  // Copied before the erase, which destroys the map entry.
  const Code record = it->second;
  codes_.erase(it);  // a code is good once, even when it has expired
  if (record.expires_ms <= NowMs()) return Fail(400, "invalid_grant", "the authorization code has expired");
  const std::string session = RandomToken(16);
  sessions_[session] = Session{record.user};
  return Issue(record.user, session, out);
}

// Issues a new token pair within the same session, so a later EndSession on any of its access
// tokens also covers the refreshed ones. The presented refresh token stays in the map and remains
// usable until it expires or the session ends.
Outcome ServicesState::RedeemRefreshToken(const std::string& refresh_token, TokenAnswer* out) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = refresh_tokens_.find(refresh_token);
  if (it == refresh_tokens_.end()) return Fail(400, "invalid_grant", "unknown refresh token");
  auto session = sessions_.find(it->second.session);
  // The session is tested before the expiry, so a token that is both expired and from an ended
  // session reports the ended session.
  if (session == sessions_.end() || session->second.ended) return Fail(400, "invalid_grant", "the session has ended");
  if (it->second.expires_ms <= NowMs()) return Fail(400, "invalid_grant", "the refresh token has expired");
  const Token token = it->second;
  return Issue(token.user, token.session, out);
}

// Signs a user in by configured device token, opening a new session on each success. Unlike an
// authorization code, the device token is not used up.
Outcome ServicesState::RedeemDeviceToken(const std::string& device_id, const std::string& device_token,
                                         TokenAnswer* out) {
  if (device_id.empty() || device_token.empty()) return Fail(400, "invalid_request", "device_id and device_token are required");
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& user : config_.users) {
    if (user.device_token.empty() || !SecretEquals(user.device_token, device_token)) continue;
    // A user with no configured device_id accepts any non-empty one. On a mismatch the loop stops,
    // and the caller gets the same error as for an unknown token.
    if (!user.device_id.empty() && user.device_id != device_id) break;
    const std::string session = RandomToken(16);
    sessions_[session] = Session{user.id};
    return Issue(user.id, session, out);
  }
  return Fail(400, "invalid_grant", "unknown device token");
}

// Maps an access token to its user and writes *user_id only for kOk. Revocation is tested before
// expiry, so an expired token of an ended session gives kRevoked, not kExpired.
AuthStatus ServicesState::Authenticate(const std::string& access_token, std::string* user_id) const {
  if (access_token.empty()) return AuthStatus::kMissing;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = access_tokens_.find(access_token);
  if (it == access_tokens_.end()) return AuthStatus::kUnknown;
  auto session = sessions_.find(it->second.session);
  if (session != sessions_.end() && session->second.ended) return AuthStatus::kRevoked;
  if (it->second.expires_ms <= NowMs()) return AuthStatus::kExpired;
  *user_id = it->second.user;
  return AuthStatus::kOk;
}

// Only sets the session's flag; the token records stay. Authenticate and RedeemRefreshToken both
// look at the flag, which is how one call reaches every token of the session.
bool ServicesState::EndSession(const std::string& access_token) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = access_tokens_.find(access_token);
  if (it == access_tokens_.end()) return false;
  sessions_[it->second.session].ended = true;
  return true;
}

// ---- storage ----

std::string ServicesState::RootLocked(const std::string& user) {
  // Makes the root folder on first use and returns the same id from then on. The caller must hold
  // mu_; RootFolderId is the variant that takes the lock. The empty parent_id marks the folder as
  // a root.
  auto it = roots_.find(user);
  if (it != roots_.end()) return it->second;
  FolderInfo root{RandomUuid(), user, "root", ""};
  roots_[user] = root.id;
  folders_[root.id] = root;
  return root.id;
}

std::string ServicesState::RootFolderId(const std::string& user) {
  std::lock_guard<std::mutex> lock(mu_);
  return RootLocked(user);
}

// Appends to the vector matching object_type and does not clear it first. A foreign folder gives
// the same 404 as a missing one, so its existence is not revealed.
Outcome ServicesState::Children(const std::string& user, const std::string& parent, const std::string& object_type,
                                std::vector<FolderInfo>* folders, std::vector<AssetInfo>* assets) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = folders_.find(parent);
  if (it == folders_.end() || it->second.owner != user) return Fail(404, "NotFound", "no such folder");
  if (object_type == "folder") {
    for (const auto& [id, folder] : folders_) {
      if (folder.parent_id == parent) folders->push_back(folder);
    }
  } else {
    // Any object_type other than "folder" lists assets, so callers check the value beforehand.
    // Assets without bytes are left out.
    for (const auto& [id, asset] : assets_) {
      if (asset.parent_id == parent && asset.filled) assets->push_back(asset);
    }
  }
  return Outcome{};
}

// Folders and assets share one namespace per parent, compared without ASCII case: a folder
// "Photos" blocks an asset "photos". except_id exempts the item being replaced from clashing with
// itself; an empty one exempts nothing. Needs mu_ held.
bool ServicesState::NameTaken(const std::string& user, const std::string& parent, const std::string& name,
                              const std::string& except_id) const {
  for (const auto& [id, folder] : folders_) {
    if (id != except_id && folder.owner == user && folder.parent_id == parent && EqualsIgnoreCase(folder.name, name))
      return true;
  }
  for (const auto& [id, asset] : assets_) {
    if (id != except_id && asset.owner == user && asset.parent_id == parent && EqualsIgnoreCase(asset.name, name))
      return true;
  }
  return false;
}

// Returns the name unchanged when it is free, otherwise tries numbers from 1 upwards until one is.
// Needs mu_ held, and the result is reliable only while that lock is kept.
std::string ServicesState::FreeName(const std::string& user, const std::string& parent, const std::string& name,
                                    const std::string& except_id) const {
  if (!NameTaken(user, parent, name, except_id)) return name;
  const size_t dot = name.rfind('.');
  // The last dot splits the name: "report.pdf" becomes "report (1).pdf" and "a.tar.gz" becomes
  // "a.tar (1).gz". A leading dot does not count as an extension, so ".profile" becomes ".profile
  // (1)".
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  for (int n = 1;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
    if (!NameTaken(user, parent, candidate, except_id)) return candidate;
  }
}

// A clash is refused with 409, where CommitUpload would pick a numbered name. The clash test and
// the insert share one lock, so two calls cannot both create the same name.
Outcome ServicesState::CreateFolder(const std::string& user, const std::string& parent, const std::string& name,
                                    FolderInfo* out) {
  if (name.empty() || name.find('/') != std::string::npos) {
    return Fail(400, "InvalidName", "a folder name must be non-empty and hold no \"/\"");
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = folders_.find(parent);
  if (it == folders_.end() || it->second.owner != user) return Fail(404, "NotFound", "no such parent folder");
  if (NameTaken(user, parent, name, std::string())) {
    return Fail(409, "DuplicateName", "an item of that name exists in the folder");
  }
  FolderInfo folder{RandomUuid(), user, name, parent};
  folders_[folder.id] = folder;
  *out = folder;
  return Outcome{201, {}, {}};
}

std::optional<FolderInfo> ServicesState::FindUploadFolder(const std::string& user) {
  std::lock_guard<std::mutex> lock(mu_);
  // RootLocked may create the root here, which is why this lookup is not const. mu_ is already
  // held, so RootFolderId would deadlock.
  const std::string root = RootLocked(user);
  for (const auto& [id, folder] : folders_) {
    if (folder.parent_id == root && EqualsIgnoreCase(folder.name, config_.upload_folder_name)) return folder;
  }
  return std::nullopt;
}

// Creates the link before the file exists: an asset is reserved with filled false and no folder,
// and its id is returned so that the bytes can follow through CommitUpload. Accounts with
// restrictions get 403 and nothing is stored.
Outcome ServicesState::CreatePublicLink(const std::string& user, const std::string& asset_name, bool for_review,
                                        PublicLinkInfo* link, AssetInfo* asset) {
  const UserConfig* config = FindUser(user);
  if (config != nullptr && config->limits.restrictions) {
    return Fail(403, "SharingRestrictions", "sharing is restricted for this account");
  }
  std::lock_guard<std::mutex> lock(mu_);
  AssetInfo reserved;
  reserved.id = RandomUuid();
  reserved.owner = user;
  reserved.name = asset_name.empty() ? "Untitled" : asset_name;
  reserved.file = state_dir_ / "assets" / reserved.id;
  PublicLinkInfo info;
  info.token = RandomToken(24);
  info.asset_id = reserved.id;
  // The address carries its own random segment, separate from info.token. Links are keyed by
  // token, so AssetOfLink has to search by address.
  info.url = base_url_ + "/link/" + RandomToken(12);
  info.for_review = for_review;
  assets_[reserved.id] = reserved;
  links_[info.token] = info;
  *link = info;
  *asset = reserved;
  return Outcome{};
}

// The random name keeps concurrent uploads apart. The path lies below the same state folder as the
// assets, so CommitUpload can normally move the file with a plain rename.
std::filesystem::path ServicesState::NewUploadPath() { return state_dir_ / "tmp" / (RandomToken(16) + ".part"); }

// Works on a copy of the asset and writes it to the map only after the file has moved, so a
// failure leaves the stored record as it was. An id that is given must name an asset of this user,
// either reserved or already filled.
Outcome ServicesState::CommitUpload(const std::string& user, const std::string& asset_id, const std::string* name,
                                    const std::string* parent_id, UploadedFile upload, AssetInfo* out) {
  std::lock_guard<std::mutex> lock(mu_);
  AssetInfo asset;
  if (!asset_id.empty()) {
    auto it = assets_.find(asset_id);
    if (it == assets_.end() || it->second.owner != user) return Fail(404, "NotFound", "no such asset");
    asset = it->second;
  } else {
    // Only a new asset needs both pointers. For an existing one, a null name or parent_id means
    // that the stored value is kept.
    if (name == nullptr || parent_id == nullptr) return Fail(400, "MissingMetadata", "a new asset needs its metadata");
    asset.id = RandomUuid();
    asset.owner = user;
    asset.file = state_dir_ / "assets" / asset.id;
  }
  if (parent_id != nullptr) {
    auto folder = folders_.find(*parent_id);
    if (folder == folders_.end() || folder->second.owner != user) {
      return Fail(404, "NotFound", "no such parent folder");
    }
    asset.parent_id = *parent_id;
  }
  if (name != nullptr) {
    if (name->empty()) return Fail(400, "InvalidName", "an asset name must not be empty");
    asset.name = *name;
  }
  // An asset outside any folder has no siblings to clash with, so its name is kept. Passing
  // asset.id lets a replacement keep its own name instead of gaining " (1)".
  if (!asset.parent_id.empty()) asset.name = FreeName(user, asset.parent_id, asset.name, asset.id);
  std::error_code ec;
  // On POSIX, rename replaces an existing target in one step, so a replacement needs no prior
  // delete. It fails across file systems, so tmp and assets must share one.
  std::filesystem::rename(upload.file, asset.file, ec);
  if (ec) return Fail(500, "StorageError", "cannot keep the upload: " + ec.message());
  asset.content_type = upload.content_type;
  asset.size = upload.size;
  asset.sha256 = upload.sha256;
  asset.filled = true;
  // A reserved asset starts at version 0, so its first upload gives 1, just as for a new asset.
  ++asset.version;
  assets_[asset.id] = asset;
  *out = asset;
  // The status depends on whether an id was passed: filling a reserved asset answers 200, although
  // these are its first bytes.
  return Outcome{asset_id.empty() ? 201 : 200, {}, {}};
}

// Checks every file and the link token before anything is stored, so a refused request leaves no
// parcel behind.
Outcome ServicesState::CreateParcel(const std::string& user, ParcelRequest request, ParcelInfo* out) {
  const UserConfig* config = FindUser(user);
  if (config != nullptr && config->limits.restrictions) {
    return Fail(403, "SharingRestrictions", "sharing is restricted for this account");
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& file : request.files) {
    auto it = assets_.find(file.id);
    if (it == assets_.end() || it->second.owner != user) return Fail(404, "AssetNotFound", "no asset " + file.id);
    if (!it->second.filled) return Fail(400, "AssetNotUploaded", "asset " + file.id + " holds no file yet");
    // The sign is tested before the cast, because a negative size would turn into a huge unsigned
    // number. The declared size must equal the stored byte count.
    if (file.size < 0 || uint64_t(file.size) != it->second.size) {
      return Fail(400, "SizeMismatch", "asset " + file.id + " holds " + std::to_string(it->second.size) + " bytes");
    }
  }
  if (!request.public_link_token.empty()) {
    // A link token is optional, but when given, it must belong to an asset listed in this request.
    auto link = links_.find(request.public_link_token);
    const bool names_file =
        link != links_.end() && std::any_of(request.files.begin(), request.files.end(),
                                            [&](const ParcelFile& f) { return f.id == link->second.asset_id; });
    if (!names_file) return Fail(400, "InvalidPublicLinkToken", "the public link token belongs to no file of the parcel");
  }
  ParcelRecord record;
  record.info.id = RandomUuid();
  record.info.owner = user;
  record.info.request = std::move(request);
  record.info.preview_url = base_url_ + "/parcel/" + record.info.id;
  // The parcel keeps its own copy of the review script, so a later SetReview does not alter
  // parcels that already exist.
  record.review = review_;
  record.info.state = record.info.request.for_review ? "PENDING" : "ACTIVE";
  parcels_[record.info.id] = record;
  *out = record.info;
  return Outcome{};
}

// Polling itself drives the review: each call counts, and a pending parcel changes state once the
// count exceeds pending_polls. With pending_polls at 2, the first two polls answer PENDING and the
// third gives the final state; with 0, the first poll does.
Outcome ServicesState::PollParcel(const std::string& user, const std::string& parcel_id, ParcelInfo* out) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = parcels_.find(parcel_id);
  if (it == parcels_.end() || it->second.info.owner != user) return Fail(404, "NotFound", "no such parcel");
  ParcelRecord& record = it->second;
  ++record.info.polls;
  if (record.info.state == "PENDING" && record.info.polls > record.review.pending_polls) {
    record.info.state = record.review.final_state;
    if (record.info.state == "FAILED") record.info.reason_for_failed_state = record.review.reason;
  }
  *out = record.info;
  return Outcome{};
}

// Adds recipients to an active parcel. Ownership is checked first, then the account's limits, then
// the parcel's state, and this order decides which error is reported when several apply.
Outcome ServicesState::Invite(const std::string& user, const std::string& parcel_id,
                              const std::vector<std::string>& recipients, ParcelInfo* out) {
  const UserConfig* config = FindUser(user);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = parcels_.find(parcel_id);
  if (it == parcels_.end() || it->second.info.owner != user) return Fail(404, "NotFound", "no such parcel");
  if (config != nullptr && !config->limits.can_send_to_individuals) {
    return Fail(403, "SharingRestrictions", "this account may not send to individuals");
  }
  if (it->second.info.state != "ACTIVE") return Fail(409, "ParcelNotActive", "the parcel is " + it->second.info.state);
  if (recipients.empty()) return Fail(400, "NoRecipients", "an invitation needs at least one recipient");
  // All addresses are checked before any is added, so one bad entry rejects the whole call. The
  // test needs text on both sides of the first "@": "a@b" passes, while "@b" and "a@" do not.
  for (const auto& r : recipients) {
    const size_t at = r.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= r.size()) {
      return Fail(400, "InvalidRecipient", "not an e-mail address: " + r);
    }
  }
  auto& invitations = it->second.info.invitations;
  invitations.insert(invitations.end(), recipients.begin(), recipients.end());
  *out = it->second.info;
  return Outcome{};
}

std::optional<UserLimitsConfig> ServicesState::Limits(const std::string& user) const {
  const UserConfig* config = FindUser(user);
  if (config == nullptr) return std::nullopt;
  return config->limits;
}

// Stores the page under a random token and returns the address that carries it. RedeemBrowserJump
// removes the entry, so a second visit finds nothing.
std::string ServicesState::IssueBrowserJump(const std::string& user, const std::string& page) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string token = RandomToken(24);
  jumps_[token] = Jump{user, page};
  return base_url_ + "/web/jump?token=" + token;
}

std::optional<std::string> ServicesState::RedeemBrowserJump(const std::string& token) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = jumps_.find(token);
  if (it == jumps_.end()) return std::nullopt;
  // Copied out first, since erasing the entry destroys the string.
  std::string page = it->second.page;
  jumps_.erase(it);
  return page;
}

// ---- inspection ----

std::optional<UserConfig> ServicesState::User(const std::string& id) const {
  const UserConfig* user = FindUser(id);
  if (user == nullptr) return std::nullopt;
  return *user;
}

std::optional<FolderInfo> ServicesState::Folder(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = folders_.find(id);
  if (it == folders_.end()) return std::nullopt;
  return it->second;
}

std::optional<AssetInfo> ServicesState::Asset(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = assets_.find(id);
  if (it == assets_.end()) return std::nullopt;
  return it->second;
}

std::optional<ParcelInfo> ServicesState::Parcel(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = parcels_.find(id);
  if (it == parcels_.end()) return std::nullopt;
  return it->second.info;
}

std::optional<AssetInfo> ServicesState::AssetOfLink(const std::string& link_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Rebuilds the full address in the same form as CreatePublicLink; the two must change together
  // or no link will be found.
  const std::string url = base_url_ + "/link/" + link_id;
  for (const auto& [token, link] : links_) {
    if (link.url != url) continue;
    auto asset = assets_.find(link.asset_id);
    if (asset == assets_.end()) return std::nullopt;
    return asset->second;
  }
  return std::nullopt;
}

std::vector<FolderInfo> ServicesState::Folders(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<FolderInfo> out;
  for (const auto& [id, folder] : folders_) {
    if (folder.owner == user) out.push_back(folder);
  }
  return out;
}

std::vector<AssetInfo> ServicesState::Assets(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<AssetInfo> out;
  for (const auto& [id, asset] : assets_) {
    if (asset.owner == user) out.push_back(asset);
  }
  return out;
}

std::vector<std::string> ServicesState::AccessTokens(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [token, record] : access_tokens_) {
    if (record.user == user) out.push_back(token);
  }
  return out;
}

// Moves expiry times back to now but never forward, so tokens that had already expired keep their
// earlier time. Since Authenticate treats a time equal to now as expired, the effect is immediate.
void ServicesState::ExpireAccessTokens() {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = NowMs();
  for (auto& [token, record] : access_tokens_) record.expires_ms = std::min(record.expires_ms, now);
}

// Affects refresh tokens only; access tokens from the same sessions keep working until their own
// expiry.
void ServicesState::ExpireRefreshTokens() {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = NowMs();
  for (auto& [token, record] : refresh_tokens_) record.expires_ms = std::min(record.expires_ms, now);
}

void ServicesState::SetReview(ReviewScript review) {
  std::lock_guard<std::mutex> lock(mu_);
  review_ = std::move(review);
}

}  // namespace nimbrel::services
