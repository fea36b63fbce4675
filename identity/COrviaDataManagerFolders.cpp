// COrviaDataManager: user details, limits, the root and upload folders and
// the data manager's test commands.
#include <string>

#include "identity/COrviaDataManager.h"
#include "network/CHttpRequest.h"
#include "platform/system/system.h"
#include "runtime/json/JSONDocument.h"
#include "runtime/uri/UrlCodec.h"
#include "runtime/util/JsonText.h"
#include "runtime/util/TextUtils.h"

namespace {

// An id read from a JSON answer: "[id]" as a string, or empty.
std::string IdOf(const std::string& body) {
  JSONDocument doc;
  doc.Parse(body.data(), body.size());
  std::string id;
  // A parse error and a missing id both end as the empty text, which the callers treat as a failed
  // answer.
  if (doc.HasParseError() || !doc.GetString("[id]", &id)) id.clear();
  return id;
}

bool StartsWithIgnoreCase(const std::string& text, const std::string& prefix) {
  // Compares just the first prefix.size() bytes: "Inbox old" against "inbox" compares "Inbox" and
  // matches, while "Inb" is too short. An empty prefix would match every text; SearchFolder
  // refuses an empty name before it gets here.
  return text.size() >= prefix.size() && EqualsIgnoreCase(std::string_view(text).substr(0, prefix.size()), prefix);
}

}  // namespace

uint16_t COrviaDataManager::GetUserDisplayName(std::string* name) {
  std::string token;
  // The token itself is dropped. Asking for it runs the user-change check first, so that the name
  // of a former desktop user is cleared before it could be returned. It must happen before mutex_
  // is taken, which GetAccessToken locks itself.
  if (GetAccessToken(&token) == 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fields_.display_name.empty()) return 0;
  if (name != nullptr) *name = fields_.display_name;
  return 1;
}

void COrviaDataManager::SetUserLimits(uint8_t can_send_to_individuals, uint8_t can_send_audio_video,
                                      const std::set<std::string>& audio_video_extensions) {
  // A new record replaces the held one instead of changing it: a reader that got the old pointer
  // from GetLimits goes on with a consistent set. The extensions are stored as given, so the
  // caller must pass them in lower case.
  auto limits = std::make_shared<UserLimits>();
  limits->can_send_to_individuals = can_send_to_individuals;
  limits->can_send_audio_video = can_send_audio_video;
  limits->audio_video_extensions = audio_video_extensions;
  SetLimits(std::move(limits));
}

bool COrviaDataManager::IsFileExtensionAllowed(std::string extension) {
  const std::shared_ptr<const UserLimits> limits = GetLimits();
  if (!limits || limits->can_send_audio_video != 0) return true;
  // The set holds lower-case extensions.
  for (char& c : extension) {
    // Changes ASCII capitals and leaves digits and other bytes alone: "MP4" becomes "mp4", which
    // is refused when the set holds "mp4".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return limits->audio_video_extensions.count(extension) == 0;
}

void COrviaDataManager::GetRootFolderId(std::string* id) {
  // Held across the request: a second caller waits here, then finds the id stored and sends
  // nothing.
  std::lock_guard<std::mutex> folders(folder_mutex_);
  bool empty;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    empty = fields_.root_folder_id.empty();
  }
  // Called with mutex_ released, since FetchRootFolderId locks it. Its result is not needed: after
  // a failure the field is still empty, and the caller gets the empty id.
  if (empty) FetchRootFolderId();
  std::lock_guard<std::mutex> lock(mutex_);
  if (id != nullptr) *id = fields_.root_folder_id;
}

// Does not take folder_mutex_: GetRootFolderId and GetUploadFolderId call it while holding that
// lock, which is not recursive.
uint16_t COrviaDataManager::FetchRootFolderId() {
  try {
    std::string api_base, api_client_id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      api_base = fields_.api_base;
      api_client_id = fields_.api_client_id;
    }
    std::string authorization;
    // The base is tested first, so that before discovery, or after a migration signal, no token
    // renewal is started for a request that could not be sent.
    if (api_base.empty() || GetAuthorizationHeader(&authorization) == 0) return 0;
    // No separator is added, so the API base has to end in a slash.
    std::unique_ptr<CHttpRequest> request = NewRequest("GET", api_base + "root");
    if (!request) return 0;
    request->SetHeader("x-api-client-id", api_client_id);
    request->SetHeader("Authorization", authorization);
    request->SetHeader("Accept", kVeltrixMediaType);
    if (request->Send(0) != 200) return 0;
    std::string body;
    request->GetResponseBody(&body);
    const std::string id = IdOf(body);
    // An answer without an id leaves the field as it was.
    if (id.empty()) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    fields_.root_folder_id = id;
    return 1;
  } catch (...) {
    win::OutputDebugStringW(u"COrviaDataManager::FetchRootFolderId");
    return 0;
  }
}

void COrviaDataManager::GetUploadFolderId(std::string* id) {
  std::lock_guard<std::mutex> folders(folder_mutex_);
  bool empty;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    empty = fields_.upload_folder_id.empty();
  }
  if (empty) {
    // The first source is the send API. Its empty answer, which also stands for a failed request,
    // leads on to the search below the root folder.
    const std::string found = FindUploadFolder();
    std::lock_guard<std::mutex> lock(mutex_);
    fields_.upload_folder_id = found;
    empty = found.empty();
  }
  if (empty) {
    std::string name, root;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      name = fields_.upload_folder_name;
      root = fields_.root_folder_id;
    }
    // No name, no folder: an empty name would otherwise create "_1".
    if (!name.empty()) {
      // Calls FetchRootFolderId rather than GetRootFolderId, which would wait for the
      // folder_mutex_ this thread already holds.
      if (root.empty() && FetchRootFolderId() != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        root = fields_.root_folder_id;
      }
      std::string folder_id;
      // The steps run until one yields an id. For the name "Inbox" the search also accepts a
      // folder that merely begins with it, so an "Inbox_1" made by an earlier call is found again
      // instead of a further folder being made. SearchFolder returns 0 for a failed request as
      // well as for no match, and both lead to CreateFolder.
      if (!root.empty() && SearchFolder(name, root, &folder_id, 1, 1) == 0 &&
          CreateFolder(name, root, &folder_id) == 0) {
        // The result can be ignored: CreateFolder writes folder_id on success alone, so the test
        // below sees whether one of the steps worked. If none did, the field stays empty and the
        // next call starts over.
        CreateFolder(name + "_1", root, &folder_id);
      }
      if (!folder_id.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        fields_.upload_folder_id = folder_id;
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (id != nullptr) *id = fields_.upload_folder_id;
}

bool COrviaDataManager::ClearUploadFolderId(const std::string& id) {
  // Comparing and clearing under one lock keeps an id that another thread has stored in the
  // meantime. folder_mutex_ is not taken, so this does not wait for a lookup in progress.
  std::lock_guard<std::mutex> lock(mutex_);
  if (id.empty() || fields_.upload_folder_id != id) return false;
  fields_.upload_folder_id.clear();
  return true;
}

// Returns the id without storing it; GetUploadFolderId writes the field. Without a base or a
// token, or on an exception, the answer is empty just as when the service names no folder.
std::string COrviaDataManager::FindUploadFolder() {
  try {
    std::string send_api_base, api_client_id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      send_api_base = fields_.send_api_base;
      api_client_id = fields_.api_client_id;
    }
    std::string authorization;
    if (send_api_base.empty() || GetAuthorizationHeader(&authorization) == 0) return std::string();
    std::unique_ptr<CHttpRequest> request = NewRequest("POST", send_api_base + "find_upload_folder");
    if (!request) return std::string();
    request->SetHeader("Authorization", authorization);
    request->SetHeader("Accept", kVeltrixMediaType);
    request->SetHeader("Content-Type", kVeltrixContentType);
    request->SetHeader("x-api-client-id", api_client_id);
    // A POST without a body still says so, as WinHTTP does; a server may
    // otherwise read until the connection closes.
    request->SetHeader("Content-Length", "0");
    if (request->Send(0) != 200) return std::string();
    std::string body;
    request->GetResponseBody(&body);
    return body.empty() ? std::string() : IdOf(body);
  } catch (...) {
    win::OutputDebugStringW(u"COrviaDataManager::FindUploadFolder");
    return std::string();
  }
}

uint16_t COrviaDataManager::SearchFolder(const std::string& name, const std::string& parent_id, std::string* id,
                                         uint16_t folder, uint16_t prefix_match) {
  try {
    // Returns before a token is asked for. On each 0 return `id` is left untouched.
    if (name.empty() || parent_id.empty() || id == nullptr) return 0;
    std::string api_base, api_client_id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      api_base = fields_.api_base;
      api_client_id = fields_.api_client_id;
    }
    std::string authorization;
    if (api_base.empty() || GetAuthorizationHeader(&authorization) == 0) return 0;
    // Used both in the query and in the check of each result, so that the two cannot drift apart.
    const char* wanted_type = folder != 0 ? "folder" : "file";
    std::string body = "{ \"q\": { ";
    // The last argument is true for a member that another one follows, as here, and false for the
    // last member.
    AppendJsonStringMember(&body, "parent_id", parent_id, true);
    AppendJsonStringMember(&body, "object_type", wanted_type, false);
    body += " }, \"metadata\": [ \"name\", \"content_type\", \"id\", \"object_type\" ] }";

    std::unique_ptr<CHttpRequest> request = NewRequest("POST", api_base + "search");
    if (!request) return 0;
    request->SetHeader("Authorization", authorization);
    request->SetHeader("Accept", kVeltrixMediaType);
    request->SetHeader("Content-Type", kVeltrixContentType);
    request->SetHeader("x-api-client-id", api_client_id);
    request->SetBody(body);
    if (request->Send(0) != 200) return 0;
    std::string answer;
    request->GetResponseBody(&answer);
    JSONDocument doc;
    doc.Parse(answer.data(), answer.size());
    if (doc.HasParseError()) return 0;

    const size_t count = doc.GetArraySize("[results]");
    std::string candidate;
    for (size_t i = 0; i < count; ++i) {
      const std::string entry = "[results][" + std::to_string(i) + "]";
      std::string entry_name, entry_type, entry_id;
      doc.GetString(entry + "[name]", &entry_name);
      const bool exact = EqualsIgnoreCase(entry_name, name);
      // An exact match passes in both modes, a longer name in prefix mode alone.
      if (!exact && (prefix_match == 0 || !StartsWithIgnoreCase(entry_name, name))) continue;
      // Only the type asked for: a file never stands in for a folder.
      if (!doc.GetString(entry + "[object_type]", &entry_type) || entry_type != wanted_type) continue;
      if (!doc.GetString(entry + "[id]", &entry_id) || entry_id.empty()) continue;
      // An exact match ends the loop even if a prefix match came before it. For "Inbox", the
      // results "Inbox old" and "INBOX" give the id of "INBOX"; the results "Inbox old" and
      // "Inbox_1" give that of "Inbox_1".
      if (exact) {
        *id = entry_id;
        return 1;
      }
      candidate = entry_id;  // a later one replaces an earlier one
    }
    if (prefix_match != 0 && !candidate.empty()) {
      *id = candidate;
      return 1;
    }
    return 0;
  } catch (...) {
    win::OutputDebugStringW(u"COrviaDataManager::SearchFolder");
    return 0;
  }
}

uint16_t COrviaDataManager::CreateFolder(const std::string& name, const std::string& parent_id, std::string* id) {
  try {
    std::string api_base, api_client_id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      api_base = fields_.api_base;
      api_client_id = fields_.api_client_id;
    }
    // Checked before the token is asked for, so that a call that cannot succeed starts no renewal.
    if (name.empty() || parent_id.empty() || api_base.empty() || id == nullptr) return 0;
    std::string authorization;
    if (GetAuthorizationHeader(&authorization) == 0) return 0;
    std::string body = "{ ";
    AppendJsonStringMember(&body, "name", name, false);
    body += " }";
    // The parent id comes from the service: it goes in as one path segment.
    std::string url = api_base + "folders/";
    // A parent id that cannot be appended as a segment fails the call before a request is made.
    if (!AppendPathSegment(&url, parent_id)) return 0;
    std::unique_ptr<CHttpRequest> request = NewRequest("POST", url);
    if (!request) return 0;
    request->SetHeader("Authorization", authorization);
    request->SetHeader("Accept", kVeltrixMediaType);
    request->SetHeader("Content-Type", kVeltrixContentType);
    request->SetHeader("x-api-client-id", api_client_id);
    request->SetBody(body);
    const uint32_t result = request->Send(0);
    // Both 200 and 201 count as created; the id in the body decides the rest.
    if (result != 200 && result != 201) return 0;
    std::string answer;
    request->GetResponseBody(&answer);
    const std::string folder_id = IdOf(answer);
    // An answer without an id counts as a failure and leaves `id` unchanged, which
    // GetUploadFolderId relies on when it tests its folder_id.
    if (folder_id.empty()) return 0;
    *id = folder_id;
    return 1;
  } catch (...) {
    win::OutputDebugStringW(u"COrviaDataManager::CreateFolder");
    return 0;
  }
}

uint16_t COrviaDataManager::HandleTestCommand(const std::string* name, uint64_t /*argument*/,
                                              std::map<std::string, std::string>* results, void* context) {
  auto* self = static_cast<COrviaDataManager*>(context);
  if (self == nullptr || name == nullptr || results == nullptr) return 1;
  if (*name == "GetUserName") {
    std::string token;
    // Taken before the name is read, because the call may reset a changed user or renew the token,
    // and must run without mutex_.
    const bool have_token = self->GetAccessToken(&token) != 0;
    (*results)["Tag"] = "Username";
    std::string display_name;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      display_name = self->fields_.display_name;
    }
    if (!have_token || display_name.empty()) return 1;
    (*results)["Username"] = display_name;
    return 5;
  }
  if (*name == "GetRootFolder") {
    std::string root;
    // May send the root folder request, and a token renewal before it, on the thread that runs the
    // command.
    self->GetRootFolderId(&root);
    (*results)["Tag"] = "Rootfolder";
    // "Tag" is already set at this point, so a failed command still says which answer was meant;
    // the value is left out and the result is 1.
    if (root.empty()) return 1;
    (*results)["Rootfolder"] = root;
    return 5;
  }
  return 1;
}
