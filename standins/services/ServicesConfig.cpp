/*
 * Turns JSON text into a ServicesConfig and refuses what it does not know. Load reads a file and
 * passes its text to Parse, which checks the keys of an object before reading them and builds the
 * result in a local value. The helpers pass along a `where` path, so an error names the place of
 * the bad key. Addresses keep their "{base}" marker here; ExpandBase fills it in once the caller
 * knows the server's address.
 */
#include "standins/services/ServicesConfig.h"

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace nimbrel::services {
namespace {

using nlohmann::json;

// Thrown inside the parser only; Parse turns it into its false result.
struct ConfigError {
  // The complete text for the caller, path included, such as "config.users[0].id: must not be
  // empty".
  std::string message;
};

// Call this before reading members. Looking up a key in a value that is no object finds nothing,
// so without the check such a value would pass as an object with every key left out. Refusing
// unknown keys keeps a misspelt one from silently leaving a default in force.
void CheckKeys(const json& object, const std::string& where, const std::set<std::string>& known) {
  if (!object.is_object()) throw ConfigError{where + ": must be an object"};
  for (const auto& [key, value] : object.items()) {
    if (known.count(key) == 0) throw ConfigError{where + ": unknown key \"" + key + "\""};
  }
}

// An absent key leaves `*out` alone, which is how the defaults in the structs survive. A null is
// not the same as absent: it fails the conversion and is reported as a wrong type.
template <typename T>
void Read(const json& object, const char* key, const std::string& where, T* out) {
  auto it = object.find(key);
  if (it == object.end()) return;
  try {
    *out = it->get<T>();
  } catch (const json::exception&) {
    // The library's own exception would not give the full path, so it is replaced by one that
    // does, such as "config.review.pending_polls: wrong type".
    throw ConfigError{where + "." + key + ": wrong type"};
  }
}

UserLimitsConfig ReadLimits(const json& j, const std::string& where) {
  CheckKeys(j, where,
            {"can_send_to_individuals", "can_send_av", "av_extensions", "default_access_mode", "restrictions"});
  UserLimitsConfig limits;
  Read(j, "can_send_to_individuals", where, &limits.can_send_to_individuals);
  Read(j, "can_send_av", where, &limits.can_send_av);
  // A list given in the file replaces the default extensions as a whole; it does not add to them.
  Read(j, "av_extensions", where, &limits.av_extensions);
  Read(j, "default_access_mode", where, &limits.default_access_mode);
  Read(j, "restrictions", where, &limits.restrictions);
  return limits;
}

UserConfig ReadUser(const json& j, const std::string& where) {
  CheckKeys(j, where,
            {"id", "email", "display_name", "first_name", "last_name", "device_id", "device_token", "sign_in_code",
             "limits", "workspace_key", "workspace_limit"});
  UserConfig user;
  Read(j, "id", where, &user.id);
  Read(j, "email", where, &user.email);
  Read(j, "display_name", where, &user.display_name);
  Read(j, "first_name", where, &user.first_name);
  Read(j, "last_name", where, &user.last_name);
  Read(j, "device_id", where, &user.device_id);
  Read(j, "device_token", where, &user.device_token);
  Read(j, "sign_in_code", where, &user.sign_in_code);
  Read(j, "workspace_key", where, &user.workspace_key);
  Read(j, "workspace_limit", where, &user.workspace_limit);
  if (auto it = j.find("limits"); it != j.end()) user.limits = ReadLimits(*it, where + ".limits");
  // Catches a missing "id" as well as an empty one, since Read leaves the text empty when the key
  // is absent.
  if (user.id.empty()) throw ConfigError{where + ".id: must not be empty"};
  return user;
}

}  // namespace

// The keys of this map are also the ones Parse accepts under "bases", so an entry added here can
// be overridden in the file without a change to Parse.
std::map<std::string, std::string> ServicesConfig::DefaultBases() {
  return {{"upload", "{base}/upload/v1/"},       {"download", "{base}/download/v1/"},
          {"rendition", "{base}/rendition/v1/"}, {"kelm", "{base}/"},
          {"api", "{base}/api/v1/"},             {"send_api", "{base}/send/v1/"},
          {"users", "{base}/users/v1/"},         {"workspace", "{base}/workspace/v1/"}};
}

bool ServicesConfig::Parse(const std::string& text, ServicesConfig* out, std::string* error) {
  try {
    const json j = json::parse(text);
    CheckKeys(j, "config",
              {"client_id", "client_secret", "users", "access_token_lifetime_ms", "refresh_token_lifetime_ms",
               "authorization_code_lifetime_ms", "bases", "success_page", "upload_folder_name", "review", "update",
               "faults"});
    // Filled locally and moved to `*out` at the very end, so a failed parse leaves the caller's
    // value untouched.
    ServicesConfig config;
    Read(j, "client_id", "config", &config.client_id);
    Read(j, "client_secret", "config", &config.client_secret);
    Read(j, "access_token_lifetime_ms", "config", &config.access_token_lifetime_ms);
    Read(j, "refresh_token_lifetime_ms", "config", &config.refresh_token_lifetime_ms);
    Read(j, "authorization_code_lifetime_ms", "config", &config.authorization_code_lifetime_ms);
    Read(j, "success_page", "config", &config.success_page);
    Read(j, "upload_folder_name", "config", &config.upload_folder_name);
    if (auto it = j.find("users"); it != j.end()) {
      if (!it->is_array()) throw ConfigError{"config.users: must be an array"};
      std::set<std::string> ids;
      for (size_t i = 0; i < it->size(); ++i) {
        UserConfig user = ReadUser((*it)[i], "config.users[" + std::to_string(i) + "]");
        // insert reports false in `second` when the id is already in the set, so the second user
        // with the same id stops the parse.
        if (!ids.insert(user.id).second) throw ConfigError{"config.users: duplicate id \"" + user.id + "\""};
        config.users.push_back(std::move(user));
      }
    }
    // Only the overrides are stored. The server lays them over DefaultBases when it starts, so a
    // file that names just "api" keeps the other defaults.
    if (auto it = j.find("bases"); it != j.end()) {
      const auto defaults = DefaultBases();
      if (!it->is_object()) throw ConfigError{"config.bases: must be an object"};
      for (const auto& [key, value] : it->items()) {
        if (defaults.count(key) == 0) throw ConfigError{"config.bases: unknown key \"" + key + "\""};
        if (!value.is_string()) throw ConfigError{"config.bases." + key + ": must be a string"};
        config.bases[key] = value.get<std::string>();
      }
    }
    if (auto it = j.find("review"); it != j.end()) {
      CheckKeys(*it, "config.review", {"pending_polls", "final_state", "reason"});
      Read(*it, "pending_polls", "config.review", &config.review.pending_polls);
      Read(*it, "final_state", "config.review", &config.review.final_state);
      Read(*it, "reason", "config.review", &config.review.reason);
      // Runs after the reads, so a file that leaves out "final_state" passes with its default
      // "ACTIVE".
      if (config.review.final_state != "ACTIVE" && config.review.final_state != "FAILED") {
        throw ConfigError{"config.review.final_state: must be ACTIVE or FAILED"};
      }
    }
    if (auto it = j.find("update"); it != j.end()) {
      const std::string where = "config.update";
      CheckKeys(*it, where,
                {"service_available", "latest_version", "least_supported_version", "release_notes_url",
                 "download_url"});
      Read(*it, "service_available", where, &config.update.service_available);
      Read(*it, "latest_version", where, &config.update.latest_version);
      Read(*it, "least_supported_version", where, &config.update.least_supported_version);
      Read(*it, "release_notes_url", where, &config.update.release_notes_url);
      Read(*it, "download_url", where, &config.update.download_url);
    }
    // Kept as text and not checked here: a bad fault rule makes the server's Start fail, not this
    // parse.
    if (auto it = j.find("faults"); it != j.end()) config.faults_json = it->dump();
    *out = std::move(config);
    return true;
  } catch (const json::exception& e) {
    if (error) *error = std::string("config: ") + e.what();
  } catch (const ConfigError& e) {
    if (error) *error = e.message;
  }
  // Reached only from the two catch blocks, which write the message when the caller gave a place
  // for it.
  return false;
}

// Only a file that cannot be opened gets the "cannot read" message. An empty file goes on to Parse
// as empty text and fails there as invalid JSON.
bool ServicesConfig::Load(const std::filesystem::path& file, ServicesConfig* out, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + file.string();
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str(), out, error);
}

std::string ExpandBase(const std::string& text, const std::string& base) {
  static const std::string kMarker = "{base}";
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(kMarker, from)) != std::string::npos; from = at + kMarker.size()) {
    out.append(text, from, at - from).append(base);
  }
  return out.append(text, from, std::string::npos);
}

}  // namespace nimbrel::services
