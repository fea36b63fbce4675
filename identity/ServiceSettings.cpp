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
    {
      RegistryPreferenceStore hub{KQString("FolinarHub")};
      const KQString name = hub.GetText(KQString("ActiveSettings"), KQString());
      if (name.length() > 0) {
        RegistryPreferenceStore profile(KQString::concat(KQString("FolinarHub/"), name));
        first_.apiKey = Text(profile, "ApiKey");
        first_.secret = Text(profile, "Secret");
        first_.baseUrl = Text(profile, "BaseURL");
        first_.hostUrl = Text(profile, "HostURL");
        first_.zovUrl = Text(profile, "ZOVURL");
        first_.tolomaUrl = Text(profile, "TolomaURL");
        first_.useTolomaAuth = profile.GetBool(KQString("UseTolomaAuth"), true) ? 1 : 0;
        firstComplete = !first_.apiKey.empty() && !first_.secret.empty() && !first_.baseUrl.empty() &&
                        !first_.hostUrl.empty() && !first_.zovUrl.empty() && !first_.tolomaUrl.empty();
      }
    }
    RegistryPreferenceStore hub{KQString("FolinarHub.v2")};
    const KQString name = hub.GetText(KQString("ActiveSettings"), KQString());
    if (name.length() > 0) {
      RegistryPreferenceStore profile(KQString::concat(KQString("FolinarHub.v2/"), name));
      second_.secret = Text(profile, "SecretFlPv");
      second_.apiKey = Text(profile, "ApiKeyFlPv");
      second_.baseUrl = Text(profile, "BaseURL");
      second_.hostUrl = Text(profile, "HostURL");
      second_.zovUrl = Text(profile, "ZOVURL");
      second_.tolomaUrl = Text(profile, "TolomaURL");
      second_.useTolomaAuth = profile.GetBool(KQString("UseTolomaAuth"), true) ? 1 : 0;
      secondComplete = !second_.apiKey.empty() && !second_.secret.empty() && !second_.baseUrl.empty() &&
                       !second_.tolomaUrl.empty();
    }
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
