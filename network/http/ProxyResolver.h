// Finds the proxy for one URL from the user's Internet settings: a static
// proxy list, or automatic configuration (a script URL or detection), which
// this system never carries out, so those answer "no proxy". The settings
// are read once per resolver, on its first Resolve.
#ifndef NIMBREL_NETWORK_HTTP_PROXYRESOLVER_H_
#define NIMBREL_NETWORK_HTTP_PROXYRESOLVER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "network/thread/Lockable.h"
#include "platform/winhttp/winhttp.h"

namespace nuvra::network {

struct ProxySettings {
  ProxySettings() = default;
  ProxySettings(const ProxySettings&) = delete;
  ProxySettings& operator=(const ProxySettings&) = delete;
  ~ProxySettings();
  void Clear();

  // 0 with a static list; else 0x20001 (detect) or 0x20002 (script URL).
  uint32_t auto_proxy_flags = 0;
  uint32_t auto_detect_flags = 0;  // 3 with detection
  std::u16string proxy;
  std::u16string bypass;
  std::u16string auto_config_url;
  // Used only for WinHttpGetProxyForUrl; closed with the record.
  win::HINTERNET session = nullptr;
};

class ProxyResolver : public thread::Lockable<thread::MutexLockImpl<std::mutex>> {
 public:
  static std::shared_ptr<ProxyResolver> Create();
  virtual ~ProxyResolver() = default;

  // True with the proxy entry to use and the whole bypass list; false when
  // the URL goes without a proxy (outputs untouched). Any thread.
  bool Resolve(const std::string& url, std::u16string* proxy, std::u16string* bypass);

  // Reads the user's settings into `out`; false when there are none to use.
  static bool LoadSettings(ProxySettings& out);
  // The per-URL part, given loaded settings.
  static bool ResolveForUrl(const std::string& url, const ProxySettings& settings, std::u16string* proxy,
                            std::u16string* bypass);

 protected:
  ProxyResolver() = default;

 private:
  bool initialised_ = false;
  bool settings_available_ = false;
  ProxySettings settings_;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_PROXYRESOLVER_H_
