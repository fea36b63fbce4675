// What the services stand-in is told at start: the identity client it
// accepts, the users it knows, the discovery answer, token lifetimes, the
// review outcome of parcels and the update answer. Built in code by tests, or
// read from a JSON file (see README.md for its keys).
#ifndef NIMBREL_STANDINS_SERVICES_SERVICESCONFIG_H_
#define NIMBREL_STANDINS_SERVICES_SERVICESCONFIG_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace nimbrel::services {

// The answer of the limits resource.
struct UserLimitsConfig {
  bool can_send_to_individuals = true;
  bool can_send_av = true;
  std::vector<std::string> av_extensions = {"mp3", "mp4", "mov", "wav", "avi"};
  std::string default_access_mode = "legacy";
  bool restrictions = false;  // also refuses public links and parcels with "SharingRestrictions"
};

struct UserConfig {
  std::string id;  // "userId" of token answers
  std::string email;
  std::string display_name;
  std::string first_name;
  std::string last_name;
  std::string device_id;     // when non-empty, the device grant must name it
  std::string device_token;  // accepted by the device grant; empty: none
  std::string sign_in_code;  // carried by the identity library's jump address; empty: none
  UserLimitsConfig limits;
  // The key the synchronizer presents for this user on the workspace routes
  // (empty: none), and how many collections the user may create (-1: no
  // limit).
  std::string workspace_key;
  int workspace_limit = -1;
};

// How a parcel created for review moves on: `pending_polls` polls answer
// "PENDING", the next one `final_state` ("ACTIVE" or "FAILED", with `reason`).
struct ReviewScript {
  int pending_polls = 1;
  std::string final_state = "ACTIVE";
  std::string reason;
};

// Members of the update answer's "update" object; an empty text is left out.
struct UpdateAnswer {
  std::string service_available = "yes";
  std::string latest_version = "26.2.22031";
  std::string least_supported_version = "24.0.0";
  std::string release_notes_url;
  std::string download_url;
};

struct ServicesConfig {
  std::string client_id = "BrevantFolinar9";
  std::string client_secret;  // empty: every grant is refused
  std::vector<UserConfig> users;
  int64_t access_token_lifetime_ms = 3600 * 1000;
  int64_t refresh_token_lifetime_ms = int64_t(14) * 24 * 3600 * 1000;
  int64_t authorization_code_lifetime_ms = 10 * 60 * 1000;
  // Discovery answer by key (upload, download, rendition, kelm, api,
  // send_api, users, workspace); "{base}" stands for the server's own https://host:port.
  // Keys left out take the defaults of DefaultBases().
  std::map<std::string, std::string> bases;
  std::string success_page = "{base}/folinaroauth/success.html";
  std::string upload_folder_name = "Files from Tarvo for Microsoft Outlook";
  ReviewScript review;
  UpdateAnswer update;
  // Fault rules in the JSON form of FaultScript::ParseRules, applied at start.
  std::string faults_json;

  static std::map<std::string, std::string> DefaultBases();

  // Parses the JSON text; on failure returns false with a message naming the key.
  static bool Parse(const std::string& json, ServicesConfig* out, std::string* error);
  static bool Load(const std::filesystem::path& file, ServicesConfig* out, std::string* error);
};

// Replaces every "{base}" in `text` with `base`.
std::string ExpandBase(const std::string& text, const std::string& base);

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_SERVICESCONFIG_H_
