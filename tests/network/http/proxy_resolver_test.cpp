// The user's proxy settings, from the registry values to the decision, and
// one request through the proxy they name.
#include <gtest/gtest.h>

#include <optional>

#include "network/http/ProxyResolver.h"
#include "network/http/TextConversion.h"
#include "network/http/Win32HttpRequestImpl.h"
#include "network/http/Win32HttpRequestOptions.h"
#include "platform/registry/registry.h"
#include "tests/support/ConnectProxy.h"
#include "tests/support/RawTlsServer.h"
#include "tests/support/TestPki.h"

namespace {

using nuvra::network::ProxyResolver;
using nuvra::network::ProxySettings;

// Writes proxy values under one registry key, has ProxyResolver read them, and checks the proxy
// and bypass list it picks for a URL. Store begins each scenario by deleting the key and building
// it anew, so values from an earlier one cannot leak in. A resolver keeps the settings it has
// read, so the tests store first and create a new resolver for each set of values. The last test
// passes the decision on to a request and sends it through a local proxy.
const char16_t kKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// An empty optional means the value is missing from the key, which differs from a stored 0 or an
// empty string. Values() therefore describes a user with nothing configured.
struct Values {
  Values(std::optional<uint32_t> enable = {}, std::optional<uint32_t> detect = {},
         std::optional<std::u16string> server = {}, std::optional<std::u16string> override_list = {},
         std::optional<std::u16string> config_url = {})
      : proxy_enable(enable),
        auto_detect(detect),
        proxy_server(std::move(server)),
        proxy_override(std::move(override_list)),
        auto_config_url(std::move(config_url)) {}
  std::optional<uint32_t> proxy_enable, auto_detect;
  std::optional<std::u16string> proxy_server, proxy_override, auto_config_url;
};

// Returns void because ASSERT_EQ leaves the function with a bare return. A failure there ends
// Store only, and the calling test carries on with the failure recorded.
void Store(const Values& v) {
  // The result is ignored, since the key need not exist yet.
  win::RegDeleteTreeW(win::HKEY_CURRENT_USER, kKey);
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_CURRENT_USER, kKey, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &key,
                                 nullptr),
            win::ERROR_SUCCESS);
  auto dword = [key](const char16_t* name, std::optional<uint32_t> value) {
    if (value)
      win::RegSetValueExW(key, name, 0, win::REG_DWORD, reinterpret_cast<const uint8_t*>(&*value), sizeof(uint32_t));
  };
  // The size is in bytes and includes the terminator: "proxy1:8080" has 11 characters, so (11 + 1)
  // * 2 = 24 bytes are written.
  auto text = [key](const char16_t* name, const std::optional<std::u16string>& value) {
    if (value)
      win::RegSetValueExW(key, name, 0, win::REG_SZ, reinterpret_cast<const uint8_t*>(value->c_str()),
                          static_cast<uint32_t>((value->size() + 1) * sizeof(char16_t)));
  };
  dword(u"ProxyEnable", v.proxy_enable);
  dword(u"AutoDetect", v.auto_detect);
  text(u"ProxyServer", v.proxy_server);
  text(u"ProxyOverride", v.proxy_override);
  text(u"AutoConfigURL", v.auto_config_url);
  win::RegCloseKey(key);
}

struct Case {
  const char* name;
  Values values;
  const char* url;
  bool found;
  // Null, like bypass, in rows where found is false; the checks do not read either one then.
  const char16_t* proxy;
  const char16_t* bypass;
};

TEST(ProxyResolver, FromRegistryValuesToDecision) {
  // An entry without a scheme fits any URL scheme, one with a scheme only its own. For https,
  // ";;ftp=f:21;;;p3:3128" skips the empty pieces, passes over the ftp entry and settles on
  // p3:3128. In "https===p4:1" all the equals signs are dropped before the host. A script URL or
  // detection takes precedence over the static list, and in these rows it yields no proxy.
  const Case cases[] = {
      {"one entry for every scheme", Values(1, 0, u"proxy1:8080", u"<local>;*.corp"), "https://h/x", true, u"proxy1:8080",
       u"<local>;*.corp"},
      {"per scheme, https", Values(1, 0, u"http=p1:80;https=p2:443"), "https://h/", true, u"p2:443", u""},
      {"per scheme, http", Values(1, 0, u"http=p1:80;https=p2:443"), "http://h/", true, u"p1:80", u""},
      {"trailing separator", Values(1, 0, u"https=p2:443; "), "https://h/", true, u"p2:443", u""},
      {"runs of separators", Values(1, 0, u";;ftp=f:21;;;p3:3128"), "https://h/", true, u"p3:3128", u""},
      {"scheme compare is case-sensitive", Values(1, 0, u"HTTPS=p2:443"), "https://h/", false, nullptr, nullptr},
      {"only other schemes", Values(1, 0, u"ftp=f:21"), "https://h/", false, nullptr, nullptr},
      {"scheme with nothing after", Values(1, 0, u"http="), "http://h/", false, nullptr, nullptr},
      {"extra equals signs", Values(1, 0, u"https===p4:1"), "https://h/", true, u"p4:1", u""},
      {"proxy disabled", Values(0, 0, u"proxy1:8080"), "https://h/", false, nullptr, nullptr},
      {"nothing configured", Values(), "https://h/", false, nullptr, nullptr},
      {"script URL goes direct", Values(1, 0, u"proxy1:8080", std::nullopt, u"https://wpad.example/proxy.pac"),
       "https://h/", false, nullptr, nullptr},
      {"detection goes direct", Values(0, 1), "https://h/", false, nullptr, nullptr},
      {"URL without a colon", Values(1, 0, u"proxy1:8080"), "nocolon", false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.values);
    auto resolver = ProxyResolver::Create();
    // The marker text shows that a negative answer leaves both outputs as they were.
    std::u16string proxy = u"untouched", bypass = u"untouched";
    ASSERT_EQ(resolver->Resolve(c.url, &proxy, &bypass), c.found);
    EXPECT_EQ(proxy, c.found ? c.proxy : u"untouched");
    EXPECT_EQ(bypass, c.found ? c.bypass : u"untouched");
  }
}

TEST(ProxyResolver, AutomaticSettingsPickTheirFlags) {
  // The same object goes through all three loads, so the later checks also show that old values
  // are cleared: the script URL set by the first load must be empty after the second.
  ProxySettings settings;
  Store(Values(0, 0, u"proxy1:8080", std::nullopt, u"https://wpad.example/proxy.pac"));
  ASSERT_TRUE(ProxyResolver::LoadSettings(settings));
  EXPECT_EQ(settings.auto_proxy_flags, 0x20002u);  // the script only; the static list is not used
  EXPECT_EQ(settings.auto_config_url, u"https://wpad.example/proxy.pac");
  EXPECT_EQ(settings.proxy, u"");

  Store(Values(0, 1, std::nullopt, std::nullopt, u"https://wpad.example/proxy.pac"));
  ASSERT_TRUE(ProxyResolver::LoadSettings(settings));
  // Both modes keep 0x20000; the low digit tells them apart, 2 for the script and 1 for detection.
  EXPECT_EQ(settings.auto_proxy_flags, 0x20001u);  // detection wins, the URL is ignored
  EXPECT_EQ(settings.auto_detect_flags, 3u);
  EXPECT_EQ(settings.auto_config_url, u"");

  Store(Values());
  EXPECT_FALSE(ProxyResolver::LoadSettings(settings));
  EXPECT_EQ(settings.session, nullptr);
}

TEST(ProxyResolver, SettingsAreReadOncePerResolver) {
  Store(Values(1, 0, u"proxy1:8080"));
  auto resolver = ProxyResolver::Create();
  std::u16string proxy, bypass;
  ASSERT_TRUE(resolver->Resolve("https://h/", &proxy, &bypass));
  // The key is now empty. The existing resolver still answers from what it read before, and only a
  // newly created one sees the change.
  Store(Values());
  EXPECT_TRUE(resolver->Resolve("https://h/", &proxy, &bypass));
  EXPECT_FALSE(ProxyResolver::Create()->Resolve("https://h/", &proxy, &bypass));
}

TEST(ProxyResolver, RequestGoesThroughTheProxyTheSettingsName) {
  nimbrel::test::RawTlsServer server(
      {nimbrel::test::Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}, nimbrel::test::TlsOptions());
  nimbrel::test::ConnectProxy proxy;
  // Registry strings and the resolver's answers are UTF-16 while the proxy address and the request
  // options are UTF-8, hence the conversions in both directions.
  Store(Values(1, 0, nuvra::network::Utf8ToWide(proxy.Address()), u"<local>"));
  std::u16string list, bypass;
  ASSERT_TRUE(ProxyResolver::Create()->Resolve(server.Url("/"), &list, &bypass));
  auto request = nuvra::network::Win32HttpRequestImpl::Create();
  request->SetUrl(server.Url("/"));
  auto options = nuvra::network::Win32HttpRequestOptions::Create();
  // The decision is carried over by hand: the request gets its proxy from its options.
  options->SetProxy(nuvra::network::WideToUtf8(list));
  options->SetProxyBypass(nuvra::network::WideToUtf8(bypass));
  request->SetOptions(options);
  EXPECT_EQ(request->Send(), 200u);
  // A direct connection would answer 200 as well, so only the proxy's own record proves the route.
  EXPECT_EQ(proxy.RequestLines().size(), 1u);
}

}  // namespace
