/*
 * Finds a service address in two steps: the storage base comes from the current user's registry,
 * and one GET below that base returns a JSON object in which the wanted key is looked up. Nothing
 * is cached, so each call to DiscoverBase reads the registry and asks again. `*base` is written
 * only on success and `*reason` only on failure.
 */
#include "standins/synchronizer/Discovery.h"

#include <nlohmann/json.hpp>

#include "platform/registry/registry.h"
#include "platform/text/utf.h"

namespace nimbrel::sync {
namespace {

constexpr char16_t kStorageSection[] = u"Software\\Brevant\\Brevant Folinar\\ZD\\Pellwick";
constexpr char kVeltrixType[] = "application/vnd.brevant.veltrix+json;version=1";

}  // namespace

std::string StorageApiBase() {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, kStorageSection, 0, win::KEY_QUERY_VALUE, &key) !=
      win::ERROR_SUCCESS) {
    return std::string();
  }
  std::u16string text;
  uint32_t size = 0;
  // Asked without a buffer, the call reports the size in bytes, not characters. At least one
  // UTF-16 unit is required, and 8192 bytes allow 4096 units.
  if (win::RegQueryValueExW(key, u"tMasterURL", nullptr, nullptr, nullptr, &size) == win::ERROR_SUCCESS &&
      size >= 2 && size <= 8192) {
    std::u16string data(size / 2, u'\0');
    if (win::RegQueryValueExW(key, u"tMasterURL", nullptr, nullptr, reinterpret_cast<uint8_t*>(data.data()),
                              &size) == win::ERROR_SUCCESS) {
      // Keeps what precedes the first NUL; if the data holds none, find gives npos and substr
      // keeps it all.
      text = data.substr(0, data.find(u'\0'));
    }
  }
  win::RegCloseKey(key);
  return nimbrel::text::Utf16ToUtf8(text);
}

bool DiscoverBase(const ServicesClient& client, const std::string& key, const std::string& access_token,
                  std::string* base, std::string* reason) {
  const std::string storage = StorageApiBase();
  if (storage.empty()) {
    *reason = "no storage API base in the user's settings";
    return false;
  }
  const ServicesAnswer answer = client.Get(storage + "/base_uris", access_token, kVeltrixType);
  // With exceptions off, a malformed or empty body parses to a discarded value, which is_object()
  // rejects below.
  const nlohmann::json json = nlohmann::json::parse(answer.body, nullptr, false);
  if (!answer.ok() || answer.status != 200 || !json.is_object() || !json.contains(key) || !json[key].is_string()) {
    *reason = answer.ok() ? "discovery answered " + std::to_string(answer.status) : "discovery: " + answer.error;
    return false;
  }
  const std::string found = json[key].get<std::string>();
  // An empty string already fails the prefix test, so back() never runs on one.
  if (found.rfind("https://", 0) != 0 || found.back() != '/') {
    *reason = "discovery named no https " + key + " address";
    return false;
  }
  *base = found;
  return true;
}

}  // namespace nimbrel::sync
