#include "runtime/util/LinkCheck.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/settings/RegistrySettings.h"
#include "tests/support/RegistryTestUtil.h"

namespace {

TEST(LinkCheck, Table) {
  const struct {
    const char* what;
    std::string link;
    bool safe;
  } kCases[] = {
      {"a link of the service", "https://send.example.test/link/A-1?t=x#top", true},
      {"scheme and host in capitals", "HTTPS://Send.Example.TEST/a", true},
      {"a port and user information", "https://u@h.example:8443/p", true},
      {"an address literal", "https://[::1]:443/p", true},
      {"escapes", "https://h/a%20b%2F", true},
      {"javascript", "javascript:alert(document.cookie)", false},
      {"http", "http://h.example/a", false},
      {"another scheme", "ftp://h.example/a", false},
      {"relative", "//h.example/a", false},
      {"no host", "https:///a", false},
      {"only a port", "https://:443/a", false},
      {"no authority", "https:h.example", false},
      {"empty", "", false},
      {"CR LF", "https://h/a\r\nSet-Cookie: x", false},
      {"ESC", "https://h/\x1b]8;;https://evil/\x07", false},
      {"NUL", std::string("https://h/a\0b", 13), false},
      {"DEL", "https://h/a\x7f", false},
      {"tab", "https://h/\ta", false},
      {"blank", "https://h/a b", false},
      {"non-ASCII", "https://h/\xC3\xA9", false},
      {"bad escape", "https://h/%zz", false},
      {"unclosed literal", "https://[::1/a", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsSafeLink(c.link, 8192), c.safe) << c.what;
}

TEST(LinkCheck, LengthLimit) {
  const std::string base = "https://h.example/";
  EXPECT_TRUE(IsSafeLink(base + std::string(8192 - base.size(), 'a'), 8192));
  EXPECT_FALSE(IsSafeLink(base + std::string(8193 - base.size(), 'a'), 8192));
  EXPECT_FALSE(IsSafeLink(base + std::string(16 << 20, 'a'), 8192));
}

// The limit is a setting; 0 or none is the default.
TEST(LinkCheck, LimitFromTheSettings) {
  const std::u16string section = std::u16string(kSettingsRoot) + u"PXGeneral";
  const std::string base = "https://h.example/";
  const std::string at_default = base + std::string(kDefaultMaxLinkLength - base.size(), 'a');
  EXPECT_TRUE(IsSafeLink(at_default));
  EXPECT_FALSE(IsSafeLink(at_default + "a"));
  nimbrel::test::SetDword(win::HKEY_CURRENT_USER, section, u"iMaxLinkLength", 40);
  EXPECT_TRUE(IsSafeLink(base + std::string(40 - base.size(), 'a')));
  EXPECT_FALSE(IsSafeLink(base + std::string(41 - base.size(), 'a')));
  nimbrel::test::SetDword(win::HKEY_CURRENT_USER, section, u"iMaxLinkLength", 0);
  EXPECT_TRUE(IsSafeLink(at_default));
  nimbrel::test::DeleteValue(win::HKEY_CURRENT_USER, section, u"iMaxLinkLength");
}

}  // namespace
