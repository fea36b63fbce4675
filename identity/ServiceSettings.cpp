#include "identity/ServiceSettings.h"

#include "identity/RegistryPreferenceStore.h"
#include "platform/text/utf.h"
#include "runtime/settings/RegistrySettings.h"

namespace {

constexpr char16_t kDefaultsSection[] = u"ServiceDefaults";

std::string Utf8Of(const KQString& text) {
  const KQString copy(text);  // getUtf8 converts: never the caller's string
  return copy.getUtf8();
}

std::string ReadDefault(const char16_t* name) {
  std::u16string value;
  if (!ReadRegistryString(kDefaultsSection, name, value)) return std::string();
  return nimbrel::text::Utf16ToUtf8(value);
}

// "https://" + host + path, or empty while the host is not configured.
std::string DefaultUrl(const std::string& host, const char* path) {
  return host.empty() ? std::string() : "https://" + host + path;
}

std::string Text(RegistryPreferenceStore& store, const char* name) {
  return Utf8Of(store.GetText(KQString(name), KQString()));
}

// Where a profile lives and what it must hold to count as complete.
struct ProfileKeys {
  const char* hub;  // its key names the active profile, a subkey of it
  const char* api_key;
  const char* secret;
  bool needs_host_and_zov;
};
const ProfileKeys kFirstProfile = {"FolinarHub", "ApiKey", "Secret", true};
const ProfileKeys kSecondProfile = {"FolinarHub.v2", "ApiKeyFlPv", "SecretFlPv", false};

// Reads the hub's active profile into `out` (what is read stays, also when
// a later value throws); true when it is complete. A hub without an active
// profile leaves `out` alone.
bool ReadProfile(const ProfileKeys& keys, ServiceSettings::Profile* out) {
  RegistryPreferenceStore hub{KQString(keys.hub)};
  const KQString name = hub.GetText(KQString("ActiveSettings"), KQString());
  if (name.length() == 0) return false;
  RegistryPreferenceStore profile(KQString::concat(KQString(keys.hub), KQString::concat(KQString("/"), name)));
  out->apiKey = Text(profile, keys.api_key);
  out->secret = Text(profile, keys.secret);
  out->baseUrl = Text(profile, "BaseURL");
  out->hostUrl = Text(profile, "HostURL");
  out->zovUrl = Text(profile, "ZOVURL");
  out->tolomaUrl = Text(profile, "TolomaURL");
  out->useTolomaAuth = profile.GetBool(KQString("UseTolomaAuth"), true) ? 1 : 0;
  return !out->apiKey.empty() && !out->secret.empty() && !out->baseUrl.empty() && !out->tolomaUrl.empty() &&
         (!keys.needs_host_and_zov || (!out->hostUrl.empty() && !out->zovUrl.empty()));
}

}  // namespace

KQString JoinUrlPath(const KQString& base, const KQString& path, bool trailingSlash) {
  std::string joined = Utf8Of(base);
  std::string query;
  // The query starts at the first "?" (RFC 3986); a later "?" belongs to it.
  if (const size_t mark = joined.find('?'); mark != std::string::npos) {
    query = joined.substr(mark);
    joined.resize(mark);
  }
  if (!joined.empty() && joined.back() != '/') joined.push_back('/');
  const std::string tail = Utf8Of(path);
  joined.append(tail, !tail.empty() && tail.front() == '/' ? 1 : 0, std::string::npos);
  if (trailingSlash && (joined.empty() || joined.back() != '/')) joined.push_back('/');
  joined.append(query);
  return KQMakeUtf8StringFromText(joined.data(), static_cast<int64_t>(joined.size()));
}

ServiceSettings& ServiceSettings::GetInstance() {
  static ServiceSettings instance;
  return instance;
}

ServiceSettings::ServiceSettings() { Load(); }

void ServiceSettings::Load() {
  const std::string shareHost = ReadDefault(u"tShareApiHost");
  const std::string webHost = ReadDefault(u"tWebServicesApiHost");
  const std::string zovHost = ReadDefault(u"tZovHost");
  const std::string accountHost = ReadDefault(u"tAccountHost");
  accountHostV3_ = ReadDefault(u"tAccountHostV3");

  bool firstComplete = false;
  bool secondComplete = false;
  try {
    RegistryPreferenceStore root{KQString()};  // held open while loading
    firstComplete = ReadProfile(kFirstProfile, &first_);
    secondComplete = ReadProfile(kSecondProfile, &second_);
  } catch (...) {
    // Reading ends here; a profile not yet found complete takes the defaults.
  }

  if (!secondComplete) {
    second_.hostUrl = DefaultUrl(webHost, "");
    second_.tolomaUrl = DefaultUrl(accountHost, "/");
    second_.baseUrl = DefaultUrl(webHost, "/webservices");
    second_.apiKey = ReadDefault(u"tApiKeyFlPv");
    second_.secret = ReadDefault(u"tSecretFlPv");
  }
  if (!firstComplete) {
    first_.apiKey = ReadDefault(u"tApiKey");
    first_.secret = ReadDefault(u"tSecret");
    first_.baseUrl = DefaultUrl(shareHost, "/webservices/api/v1/");
    first_.hostUrl = DefaultUrl(shareHost, "");
    first_.zovUrl = DefaultUrl(zovHost, "/ZOV/");
    first_.tolomaUrl = DefaultUrl(accountHost, "/");
  }
}

KQString ServiceSettings::GetAuthUrl() const {
  if (first_.useTolomaAuth == 0) {
    const std::string url = first_.baseUrl + "auth/";
    return KQMakeUtf8StringFromText(url.data(), static_cast<int64_t>(url.size()));
  }
  return JoinUrlPath(KQMakeUtf8StringFromText(first_.tolomaUrl.data(), static_cast<int64_t>(first_.tolomaUrl.size())),
                     KQString("account/wsapi/auth/v1"), false);
}
