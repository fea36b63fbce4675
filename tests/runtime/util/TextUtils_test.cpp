#include "runtime/util/TextUtils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextUtils, UtfConversionsOfWholeStrings) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string wide;
    bool roundTrips;
  } cases[] = {
      {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
      {"emoji", "\xF0\x9F\x98\x80", u"\U0001F600", true},
      {"cjk and accents", "\xE6\x96\x87 \xC3\xA9", u"\u6587 \u00E9", true},
      {"invalid utf-8", "a\xFFz", u"a\uFFFDz", false},
      {"truncated sequence", "\xE6\x96", u"\uFFFD", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.name;
    EXPECT_EQ(StringToWString(c.utf8), c.wide) << c.name;
    if (c.roundTrips) {
      EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << c.name;
      EXPECT_EQ(WStringToString(c.wide), c.utf8) << c.name;
    }
  }
  const std::u16string unpaired{u'x', u'\xDC00', u'\xD83D'};
  EXPECT_EQ(WideToUtf8(unpaired), "x\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(WStringToString(unpaired), WideToUtf8(unpaired));
}

TEST(TextUtils, Base64Decode) {
  struct Case {
    const char* input;
    std::string bytes;
  } cases[] = {
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YW", "a"},
      {"Y", ""},
      {"YW Jj", "a"},  // stops at the blank, nothing after it is read
      {"YW=Jj", "a"},
      {"", ""},
      {"YWJjZA", "abcd"},
      {"AAEC/w==", std::string("\x00\x01\x02\xFF", 4)},
      {"+/+/", "\xFB\xFF\xBF"},
      {"YWJj\nZGVm", "abc"},
      {"eyJhIjoxfQ", "{\"a\":1}"},  // a token payload, unpadded
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.input), c.bytes) << c.input;
}

TEST(TextUtils, EqualsIgnoreCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"AbC", "aBc", true},      {"", "", true},           {"Ab", "Abc", false},
      {"Abc", "Ab", false},      {"x", "", false},         {"Folinar.EXE", "folinar.exe", true},
      {"\xC3\x89", "\xC3\xA9", false},  // accented capitals are not folded
      {"\xC3\xA9Z", "\xC3\xA9z", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(TextUtils, FormatIntoBuffer) {
  char small[8];
  EXPECT_EQ(FormatIntoBuffer(small, sizeof(small), "%d-%s", 12, "ab"), 5);
  EXPECT_STREQ(small, "12-ab");
  EXPECT_EQ(FormatIntoBuffer(small, sizeof(small), "%s", "1234567"), 7);  // NUL just fits
  EXPECT_EQ(FormatIntoBuffer(small, sizeof(small), "%s", "12345678"), -1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(FormatIntoBuffer(small, 0, "x"), -1);
  EXPECT_EQ(FormatIntoBuffer(nullptr, 8, "x"), -1);

  char buffer[256];
  const std::string fits(255, 'a');
  EXPECT_EQ(FormatIntoBuffer256(buffer, "%s", fits.c_str()), 255);
  EXPECT_EQ(std::string(buffer), fits);
  EXPECT_EQ(FormatIntoBuffer256(buffer, "%s!", fits.c_str()), -1);
  EXPECT_STREQ(buffer, "");
  const char* refused = "%";  // through a variable: the compiler would refuse it too
  EXPECT_EQ(FormatIntoBuffer256(buffer, refused), -1);
  EXPECT_STREQ(buffer, "");
}

}  // namespace
