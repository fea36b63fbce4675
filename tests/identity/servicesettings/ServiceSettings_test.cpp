/*
 * Checks how the service settings are put together from the registry. Two hub keys each name an
 * active profile; a complete profile is used as read, while an incomplete one gives way to
 * defaults built from the installation's hosts and keys. Each test first writes the registry state
 * it needs and then makes a fresh ServiceSettings. The last table stands apart and covers
 * JoinUrlPath, which appends a path to a URL that may carry a query.
 */
#include "identity/ServiceSettings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "runtime/settings/RegistrySettings.h"
#include "tests/support/RegistryTestUtil.h"

namespace {

const std::u16string kRoot = u"Software\\Brevant\\Brevant Synchronizer\\ZD";

using Values = std::map<std::u16string, std::u16string>;

std::string Utf8(const KQString& text) { return KQString(text).getUtf8(); }

// The installation's defaults: hosts and key pairs.
void WriteDefaults() {
  // These names carry their "t" already, unlike those given to WriteProfile, which adds it.
  WriteRegistryStrings(u"ServiceDefaults", {{u"tShareApiHost", u"share.example.test"},
                                            {u"tWebServicesApiHost", u"ws.example.test"},
                                            {u"tZovHost", u"zov.example.test"},
                                            {u"tAccountHost", u"auth.example.test"},
                                            {u"tAccountHostV3", u"auth3.example.test"},
                                            {u"tApiKey", u"key-a"},
                                            {u"tSecret", u"secret-a"},
                                            {u"tApiKeyFlPv", u"key-b"},
                                            {u"tSecretFlPv", u"secret-b"}});
}

// The hub key names the active profile, and the texts go into the key of that name below it: hub
// FolinarHub and name P give FolinarHub\P\tApiKey. A negative useTolomaAuth writes no switch,
// which is not the same as writing 0.
void WriteProfile(const std::u16string& hub, const std::u16string& name, const Values& texts, int useTolomaAuth) {
  nimbrel::test::SetText(win::HKEY_CURRENT_USER, kRoot + u"\\" + hub, u"tActiveSettings", name);
  const std::u16string key = kRoot + u"\\" + hub + u"\\" + name;
  for (const auto& [value, text] : texts) nimbrel::test::SetText(win::HKEY_CURRENT_USER, key, u"t" + value, text);
  if (useTolomaAuth >= 0) {
    nimbrel::test::SetDword(win::HKEY_CURRENT_USER, key, u"bUseTolomaAuth", static_cast<uint32_t>(useTolomaAuth));
  }
}

// All six texts the first profile needs. Hosts differ between base, ZOV and Toloma URL, so a
// resulting URL shows which of them it was built from.
const Values kFullFirst = {{u"ApiKey", u"k1"},  {u"Secret", u"s1"},
                           {u"BaseURL", u"https://base.test/x"}, {u"HostURL", u"https://base.test"},
                           {u"ZOVURL", u"https://zov.test/"},   {u"TolomaURL", u"https://toloma.test/"}};

// This and With take the map by value, so kFullFirst stays whole for the other cases.
Values Without(Values values, const std::u16string& name) {
  values.erase(name);
  return values;
}
Values With(Values values, const std::u16string& name, const std::u16string& text) {
  values[name] = text;
  return values;
}

bool KeyExists(const std::u16string& path) {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, path.c_str(), 0, win::KEY_QUERY_VALUE, &key) != 0) return false;
  win::RegCloseKey(key);
  return true;
}

class ServiceSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { nimbrel::test::ClearProductKeys(); }
};

// With the switch on or missing, the address is the Toloma URL joined with account/wsapi/auth/v1,
// placed before a query if there is one. With the switch at 0 it is the base URL with "auth/"
// appended.
TEST_F(ServiceSettingsTest, AuthUrlTable) {
  struct Case {
    const char* what;
    bool defaults;
    Values first;
    int useTolomaAuth;  // -1: not written
    const char* expected;
  };
  const Case cases[] = {
      {"empty registry: the account host", true, {}, -1, "https://auth.example.test/account/wsapi/auth/v1"},
      {"nothing configured: no host at all", false, {}, -1, "account/wsapi/auth/v1"},
      {"complete profile", true, kFullFirst, -1, "https://toloma.test/account/wsapi/auth/v1"},
      {"complete profile, no Toloma auth: base + auth/", true, kFullFirst, 0, "https://base.test/xauth/"},
      {"five of six texts: defaults, but UseTolomaAuth 0 still counts", true, Without(kFullFirst, u"ZOVURL"), 0,
       "https://share.example.test/webservices/api/v1/auth/"},
      {"an empty text counts as missing", true, With(kFullFirst, u"Secret", u""), -1,
       "https://auth.example.test/account/wsapi/auth/v1"},
      {"Toloma URL with a query", true, With(kFullFirst, u"TolomaURL", u"https://t.test/p?x=1"), 1,
       "https://t.test/p/account/wsapi/auth/v1?x=1"},
      {"Toloma URL without a trailing slash", true, With(kFullFirst, u"TolomaURL", u"https://t.test:8443"), 1,
       "https://t.test:8443/account/wsapi/auth/v1"},
  };
  for (const Case& c : cases) {
    // The fixture clears the keys once per test, so without this a case would still see the
    // profile of the one before.
    nimbrel::test::ClearProductKeys();
    if (c.defaults) WriteDefaults();
    if (!c.first.empty() || c.useTolomaAuth >= 0) WriteProfile(u"FolinarHub", u"Production", c.first, c.useTolomaAuth);
    ServiceSettings settings;
    EXPECT_EQ(Utf8(settings.GetAuthUrl()), c.expected) << c.what;
  }
}

TEST_F(ServiceSettingsTest, IncompleteProfilesTakeTheDefaults) {
  WriteDefaults();
  // One missing text discards the other five as well: k1 was written, yet key-a is expected below.
  WriteProfile(u"FolinarHub", u"P", Without(kFullFirst, u"HostURL"), -1);
  // The second profile needs key, secret, base and Toloma URL; its ZOV URL
  // and switch stay whatever happens.
  WriteProfile(u"FolinarHub.v2", u"Q", {{u"ApiKeyFlPv", u"k2"}, {u"BaseURL", u"https://b2.test"},
                                        {u"TolomaURL", u"https://t2.test/"}, {u"ZOVURL", u"https://z2.test"}},
               0);
  ServiceSettings settings;
  const ServiceSettings::Profile& first = settings.GetFirstProfile();
  EXPECT_EQ(first.apiKey, "key-a");
  EXPECT_EQ(first.secret, "secret-a");
  // A default holds only a host name; the scheme and a fixed path are put around it.
  EXPECT_EQ(first.baseUrl, "https://share.example.test/webservices/api/v1/");
  EXPECT_EQ(first.hostUrl, "https://share.example.test");
  EXPECT_EQ(first.zovUrl, "https://zov.example.test/ZOV/");
  EXPECT_EQ(first.tolomaUrl, "https://auth.example.test/");
  // No switch was written for this profile, and a missing one counts as 1.
  EXPECT_EQ(first.useTolomaAuth, 1u);
  const ServiceSettings::Profile& second = settings.GetSecondProfile();
  EXPECT_EQ(second.apiKey, "key-b");
  EXPECT_EQ(second.secret, "secret-b");
  // The second profile takes its default host from tWebServicesApiHost, the first from
  // tShareApiHost.
  EXPECT_EQ(second.baseUrl, "https://ws.example.test/webservices");
  EXPECT_EQ(second.hostUrl, "https://ws.example.test");
  EXPECT_EQ(second.tolomaUrl, "https://auth.example.test/");
  EXPECT_EQ(second.zovUrl, "https://z2.test");
  EXPECT_EQ(second.useTolomaAuth, 0u);
  // Handed out as the bare host, without a scheme.
  EXPECT_EQ(settings.GetAccountServicesHostV3(), "auth3.example.test");
  EXPECT_EQ(settings.GetClientIdentity().clientCode, "FOLIN");
  EXPECT_EQ(settings.GetClientIdentity().version, "26.0");
  EXPECT_EQ(settings.GetClientIdentity().platformCode, "FOLIN");
}

TEST_F(ServiceSettingsTest, CompleteProfilesAreKeptAsRead) {
  WriteDefaults();
  WriteProfile(u"FolinarHub", u"P", kFullFirst, 0);
  WriteProfile(u"FolinarHub.v2", u"Q",
               {{u"ApiKeyFlPv", u"k2"}, {u"SecretFlPv", u"s2"}, {u"BaseURL", u"https://b2.test"},
                {u"TolomaURL", u"https://t2.test/"}},
               -1);
  ServiceSettings settings;
  EXPECT_EQ(settings.GetFirstProfile().apiKey, "k1");
  EXPECT_EQ(settings.GetFirstProfile().zovUrl, "https://zov.test/");
  EXPECT_EQ(settings.GetFirstProfile().useTolomaAuth, 0u);
  EXPECT_EQ(settings.GetSecondProfile().secret, "s2");
  // The missing host URL is not filled in from the defaults either, since the profile as a whole
  // was accepted.
  EXPECT_EQ(settings.GetSecondProfile().hostUrl, "") << "the host URL does not count for completeness";
  EXPECT_EQ(settings.GetSecondProfile().useTolomaAuth, 1u);
  // Loading leaves the keys it opened in place.
  EXPECT_TRUE(KeyExists(kRoot + u"\\FolinarHub\\P"));
  EXPECT_TRUE(KeyExists(kRoot + u"\\FolinarHub.v2\\Q"));
}

TEST_F(ServiceSettingsTest, AProfileNameCannotReachOutsideItsKey) {
  WriteDefaults();
  // A complete profile elsewhere in the tree that ".." would reach.
  WriteProfile(u"Elsewhere", u"P", kFullFirst, 0);
  // Followed literally, the name would lead from FolinarHub up and into Elsewhere\P. The settings
  // would then hold k1, and that profile's switch of 0 would build the auth address from its base
  // URL.
  nimbrel::test::SetText(win::HKEY_CURRENT_USER, kRoot + u"\\FolinarHub", u"tActiveSettings", u"../Elsewhere/P");
  ServiceSettings settings;
  EXPECT_EQ(settings.GetFirstProfile().apiKey, "key-a");
  EXPECT_EQ(Utf8(settings.GetAuthUrl()), "https://auth.example.test/account/wsapi/auth/v1");
  // To the registry ".." is an ordinary key name, so a careless create could have made a key
  // called that.
  EXPECT_FALSE(KeyExists(kRoot + u"\\FolinarHub\\.."));
}

TEST(JoinUrlPathTest, Table) {
  struct Case {
    const char* base;
    const char* path;
    bool trailingSlash;
    const char* expected;
  };
  const Case cases[] = {
      {"https://h.test", "a/b", false, "https://h.test/a/b"},
      {"https://h.test/", "/a/b", false, "https://h.test/a/b"},
      {"https://h.test/p", "a", true, "https://h.test/p/a/"},
      {"https://h.test/p", "a/", true, "https://h.test/p/a/"},
      {"https://h.test/p?x=1", "a", false, "https://h.test/p/a?x=1"},
      {"https://h.test/p?x=1?y=2", "a", true, "https://h.test/p/a/?x=1?y=2"},
      {"https://h.test/p?", "a", false, "https://h.test/p/a?"},
      {"", "/a", false, "a"},
      {"", "", true, "/"},
      {"b", "", false, "b/"},
  };
  for (const Case& c : cases) {
    const KQString base(c.base);
    EXPECT_EQ(Utf8(JoinUrlPath(base, KQString(c.path), c.trailingSlash)), c.expected) << c.base << " + " << c.path;
    EXPECT_EQ(Utf8(base), c.base) << "the base never changes";
  }
}

}  // namespace
