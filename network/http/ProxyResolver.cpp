/*
 * Answers which proxy a URL should go through, judged by the current user's settings. Resolve
 * loads the settings under the lock on its first call and keeps them; ResolveForUrl then reads
 * them without the lock, since Resolve does not write them again. The proxy list comes from the
 * stored static settings or from WinHTTP's automatic configuration, and the first entry that fits
 * the URL's scheme is chosen.
 */
#include "network/http/ProxyResolver.h"

#include <vector>

#include "platform/system/codepage.h"
#include "platform/text/utf.h"

namespace nuvra::network {
namespace {

// Copies a string that WinHTTP allocated and frees the original, so `s` must not be used
// afterwards. Null gives an empty string.
std::u16string Take(char16_t* s) {
  std::u16string out = s ? std::u16string(s) : std::u16string();
  win::GlobalFree(s);
  return out;
}

}  // namespace

ProxySettings::~ProxySettings() { Clear(); }

void ProxySettings::Clear() {
  auto_proxy_flags = auto_detect_flags = 0;
  proxy.clear();
  bypass.clear();
  auto_config_url.clear();
  // Closing and then nulling the handle lets LoadSettings and the destructor both call Clear
  // without closing it twice.
  if (session) win::WinHttpCloseHandle(session);
  session = nullptr;
}

std::shared_ptr<ProxyResolver> ProxyResolver::Create() {
  return std::shared_ptr<ProxyResolver>(new ProxyResolver());
}

bool ProxyResolver::Resolve(const std::string& url, std::u16string* proxy, std::u16string* bypass) {
  {
    Lockable::ScopedLock lock(*this);
    if (!initialised_) {
      settings_available_ = LoadSettings(settings_);
      // Set after a failed load too, so later calls answer false without asking the system again.
      initialised_ = true;
    }
    if (!settings_available_) return false;
  }
  return ResolveForUrl(url, settings_, proxy, bypass);
}

bool ProxyResolver::LoadSettings(ProxySettings& out) {
  out.Clear();
  win::WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  const bool read = win::WinHttpGetIEProxyConfigForCurrentUser(&config);
  // All three strings are taken before any branch, so each is freed even where it goes unused.
  std::u16string auto_config = Take(config.lpszAutoConfigUrl);
  std::u16string proxy = Take(config.lpszProxy);
  std::u16string bypass = Take(config.lpszProxyBypass);
  // Detection goes before a script URL, and a script URL before a static list. A failed read also
  // ends in detection.
  if (read && !config.fAutoDetect) {
    if (!auto_config.empty()) {
      out.auto_proxy_flags = win::WINHTTP_AUTOPROXY_CONFIG_URL | win::WINHTTP_AUTOPROXY_RUN_OUTPROCESS_ONLY;
      out.auto_config_url = std::move(auto_config);
    } else if (proxy.empty()) {
      return false;
    } else {
      out.proxy = std::move(proxy);
      out.bypass = std::move(bypass);
    }
  } else {
    out.auto_proxy_flags = win::WINHTTP_AUTOPROXY_AUTO_DETECT | win::WINHTTP_AUTOPROXY_RUN_OUTPROCESS_ONLY;
    out.auto_detect_flags = win::WINHTTP_AUTO_DETECT_TYPE_DHCP | win::WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  // A static list needs the session too, because ResolveForUrl refuses settings without one.
  out.session = win::WinHttpOpen(u"BrevantNuvra AutoProxyAgent/1.0", win::WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr,
                                 nullptr, 0);
  return out.session != nullptr;
}

bool ProxyResolver::ResolveForUrl(const std::string& url, const ProxySettings& settings, std::u16string* proxy,
                                  std::u16string* bypass) {
  if (!settings.session) return false;
  const size_t colon = url.find(':');
  if (url.empty() || colon == std::string::npos) return false;
  const std::u16string scheme = nimbrel::text::Utf8ToUtf16(url.substr(0, colon));

  std::u16string list, bypass_list;
  if (settings.auto_proxy_flags != 0) {
    // The URL goes in as the system code page gives it (UTF-8 here).
    const int units = win::MultiByteToWideChar(win::CP_ACP, 0, url.data(), static_cast<int>(url.size()), nullptr, 0);
    std::u16string wide(static_cast<size_t>(units > 0 ? units : 0), u'\0');
    if (units > 0)
      win::MultiByteToWideChar(win::CP_ACP, 0, url.data(), static_cast<int>(url.size()), wide.data(), units);
    win::WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = settings.auto_proxy_flags;
    options.dwAutoDetectFlags = settings.auto_detect_flags;
    options.lpszAutoConfigUrl = settings.auto_config_url.empty() ? nullptr : settings.auto_config_url.c_str();
    options.fAutoLogonIfChallenged = false;
    win::WINHTTP_PROXY_INFO info{};
    if (!win::WinHttpGetProxyForUrl(settings.session, wide.c_str(), &options, &info)) return false;
    list = Take(info.lpszProxy);
    bypass_list = Take(info.lpszProxyBypass);
  } else {
    list = settings.proxy;
    bypass_list = settings.bypass;
  }
  if (list.empty()) return false;

  size_t pos = 0;
  // For an https URL, "http=a:80; https=b:443" skips the first entry, trims the blank and yields
  // "b:443". An entry without "=" fits every scheme and ends the search, even when a closer match
  // follows.
  while (pos < list.size()) {
    size_t end = list.find(u';', pos);
    if (end == std::u16string::npos) end = list.size();
    std::u16string_view entry(list.data() + pos, end - pos);
    pos = end + 1;
    while (!entry.empty() && (entry.front() == u' ' || entry.front() == u'\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == u' ' || entry.back() == u'\t')) entry.remove_suffix(1);
    if (entry.empty()) continue;
    std::u16string_view chosen;
    const size_t eq = entry.find(u'=');
    if (eq == std::u16string_view::npos) {
      chosen = entry;
    } else {
      if (entry.substr(0, eq) != scheme) continue;
      // Skips a run of "=" signs; an entry with nothing after them is passed over.
      size_t start = entry.find_first_not_of(u'=', eq);
      if (start == std::u16string_view::npos) continue;
      chosen = entry.substr(start);
    }
    *proxy = std::u16string(chosen);
    *bypass = bypass_list;
    return true;
  }
  return false;
}

}  // namespace nuvra::network
