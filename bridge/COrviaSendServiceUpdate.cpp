// COrviaSendService: the update check, its answer written under a registry
// key the host names.
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "bridge/COrviaSendService.h"
#include "identity/COrviaDataManager.h"
#include "identity/HttpsUrl.h"
#include "network/CHttpRequest.h"
#include "platform/registry/registry.h"
#include "platform/system/system.h"
#include "runtime/json/JSONDocument.h"
#include "runtime/settings/RegistrySettings.h"
#include "runtime/util/LinkCheck.h"
#include "runtime/util/TextUtils.h"
#include "runtime/util/TimeUtils.h"

namespace {

// The longest version or flag text of an answer that is passed on.
constexpr size_t kMaxUpdateTextLength = 1024;

// A member of the answer's "update" object as it may reach the host: the
// links only when they are safe links (the host opens them), the other texts
// only without control characters and within the length above. Anything
// else, and a missing member, is an empty text.
std::string AnswerText(const std::map<std::string, std::string>& members, const char* name, bool link) {
  const auto it = members.find(name);
  if (it == members.end()) return std::string();
  const std::string& text = it->second;
  const bool fit = link ? IsSafeLink(text) : text.size() <= kMaxUpdateTextLength && !HasControlCharacter(text);
  return fit ? text : std::string();
}

}  // namespace

bool COrviaSendService::IsUsableHostKey(const std::u16string& host_key) {
  if (host_key.empty() || host_key.front() == u'\\' || host_key.find(u'\0') != std::u16string::npos) return false;
  // "\" separates levels by nature; what is refused is a level that is
  // empty (a doubled or trailing "\"), or one that could climb.
  size_t start = 0;
  while (true) {
    const size_t end = host_key.find(u'\\', start);
    const std::u16string_view level =
        std::u16string_view(host_key).substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
    if (level.empty() || level == u"." || level == u"..") return false;
    if (end == std::u16string::npos) return true;
    start = end + 1;
  }
}

bool COrviaSendService::CheckForUpdates(const std::u16string& host_key, std::string* latest_version,
                                        std::string* least_supported_version) {
  try {
    if (!IsUsableHostKey(host_key)) return false;
    // Renewed first, so the host sees when it last asked even when the rest
    // fails.
    WriteUpdateValue(host_key, u"last_update_check", std::to_string(GetCurrentTimeSeconds()));
    if (!IsNetworkAvailable()) return false;
    const std::string url = ReadUpdateUrl(host_key);
    if (url.empty()) return false;
    std::unique_ptr<CHttpRequest> request(new (std::nothrow) CHttpRequest());
    if (!request || !request->GetRequest()) return false;
    // No client id and no token: the update service is no service of the
    // user's.
    request->SetURL(url);
    request->SetMethod("GET");
    request->SetHeader("Accept", kVeltrixMediaType);
    request->SetHeader("Content-Type", "application/json");
    request->SetBody(std::string());
    if (request->Send(0) != 200) return false;
    return ParseUpdateResponse(request.get(), host_key, latest_version, least_supported_version);
  } catch (...) {
    win::OutputDebugStringW(u"COrviaSendService::CheckForUpdates");
    return false;
  }
}

std::string COrviaSendService::ReadUpdateUrl(const std::u16string& host_key) {
  std::string url;
  win::HKEY key = nullptr;
  if (IsUsableHostKey(host_key) &&
      win::RegOpenKeyExW(win::HKEY_CURRENT_USER, host_key.c_str(), 0, win::KEY_QUERY_VALUE, &key) ==
          win::ERROR_SUCCESS) {
    uint32_t size = 0;
    if (win::RegQueryValueExW(key, u"url", nullptr, nullptr, nullptr, &size) == win::ERROR_SUCCESS && size >= 2) {
      std::u16string text(size / 2, u'\0');
      uint32_t got = size;
      if (win::RegQueryValueExW(key, u"url", nullptr, nullptr, reinterpret_cast<uint8_t*>(text.data()), &got) ==
          win::ERROR_SUCCESS) {
        // Whatever its type: UTF-16 up to its first NUL or the end.
        text.resize(got / 2);
        text.resize(text.find(u'\0') == std::u16string::npos ? text.size() : text.find(u'\0'));
        url = WideToUtf8(text);
      }
    }
    win::RegCloseKey(key);
  }
  // The host's address is taken only as a service address; anything else
  // falls back to the configured one.
  if (IsAbsoluteHttpsUrl(url)) return url;
  std::string configured;
  if (!ReadRegistryUtf8Or(u"Pellwick", u"tUpdateServiceURL", "", &configured) || !IsAbsoluteHttpsUrl(configured)) {
    return std::string();
  }
  return configured;
}

bool COrviaSendService::ParseUpdateResponse(CHttpRequest* request, const std::u16string& host_key,
                                            std::string* latest_version, std::string* least_supported_version) {
  if (request == nullptr) return false;
  std::string body;
  request->GetResponseBody(&body);
  if (body.empty()) return false;
  JSONDocument doc;
  doc.Parse(body.data(), body.size());
  if (doc.HasParseError()) return false;
  std::map<std::string, std::string> members;
  std::map<std::string, int64_t> numbers;
  if (!doc.GetObjectMembers("[update]", &members, &numbers)) return false;
  const auto available = members.find("service_available");
  if (available == members.end()) return false;
  const bool answer = available->second != "yes";

  const std::string latest = AnswerText(members, "latest_version", false);
  const std::string least = AnswerText(members, "least_supported_version", false);
  WriteUpdateValue(host_key, u"service_available", AnswerText(members, "service_available", false));
  WriteUpdateValue(host_key, u"latest_version", latest);
  if (latest_version != nullptr) *latest_version = latest;
  WriteUpdateValue(host_key, u"least_supported_version", least);
  if (least_supported_version != nullptr) *least_supported_version = least;
  WriteUpdateValue(host_key, u"release_notes_url", AnswerText(members, "release_notes_url", true));
  WriteUpdateValue(host_key, u"download_url", AnswerText(members, "download_url", true));
  return answer;
}

bool COrviaSendService::WriteUpdateValue(const std::u16string& host_key, const char16_t* value_name,
                                         const std::string& text) {
  if (value_name == nullptr || !IsUsableHostKey(host_key)) return false;
  win::HKEY key = nullptr;
  if (win::RegCreateKeyExW(win::HKEY_CURRENT_USER, host_key.c_str(), 0, nullptr, 0, win::KEY_SET_VALUE, nullptr, &key,
                           nullptr) != win::ERROR_SUCCESS) {
    return false;
  }
  const std::u16string wide = Utf8ToWide(text);
  const bool written =
      win::RegSetValueExW(key, value_name, 0, win::REG_SZ, reinterpret_cast<const uint8_t*>(wide.c_str()),
                          static_cast<uint32_t>((wide.size() + 1) * sizeof(char16_t))) == win::ERROR_SUCCESS;
  win::RegCloseKey(key);
  return written;
}
