/*
 * Checks the UTF-8 and UTF-16 converters and the Windows-style calls for the same job, chiefly on
 * malformed input, which becomes U+FFFD instead of failing. The table runs the converter and its
 * length function over the same rows, so the two cannot drift apart.
 */
#include "platform/text/utf.h"

#include <gtest/gtest.h>

#include "platform/system/codepage.h"
#include "platform/system/system.h"

namespace {

using nimbrel::text::Utf16ToUtf8;
using nimbrel::text::Utf8ToUtf16;

struct Utf8Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

TEST(Utf, Utf8ToUtf16Table) {
  // A cut but valid start is replaced as one unit, so E6 96 gives one U+FFFD. ED can't be followed
  // by A0, so ED A0 80 gives one for each byte.
  const Utf8Case cases[] = {
      {"ascii", "abc", u"abc"},
      {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"two byte", "\xC3\xA9", u"\u00E9"},
      {"cjk", "\xE6\x96\x87", u"\u6587"},
      {"emoji", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"lone continuation", "a\x80z", u"a\uFFFDz"},
      {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"truncated at end", "\xE6\x96", u"\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.name;
    EXPECT_EQ(nimbrel::text::Utf16LengthOfUtf8(c.utf8), c.utf16.size()) << c.name;
  }
}

TEST(Utf, Utf16ToUtf8UnpairedSurrogates) {
  EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf16ToUtf8(std::u16string{u'\xDC00', u'a'}), "\xEF\xBF\xBD" "a");
  // The first D83D has no low half after it and is replaced alone; the second pairs with DE00.
  EXPECT_EQ(Utf16ToUtf8(std::u16string{u'\xD83D', u'\xD83D', u'\xDE00'}), "\xEF\xBF\xBD\xF0\x9F\x98\x80");
  // Four bytes for the emoji, two for U+00E9 and one for the letter.
  EXPECT_EQ(nimbrel::text::Utf8LengthOfUtf16(u"\U0001F600\u00E9a"), 7u);
}

TEST(Utf, WindowsCallConventions) {
  // -1: the NUL is converted and counted; size 0 asks for the size.
  EXPECT_EQ(win::MultiByteToWideChar(win::CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
  char16_t small[2];
  EXPECT_EQ(win::MultiByteToWideChar(win::CP_UTF8, 0, "h\xC3\xA9", -1, small, 2), 0);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
  char16_t out[3];
  ASSERT_EQ(win::MultiByteToWideChar(win::CP_ACP, 0, "h\xC3\xA9", -1, out, 3), 3);
  EXPECT_EQ(std::u16string(out, 2), u"h\u00E9");
  // With an explicit length no NUL is counted, so only the character's three bytes are.
  EXPECT_EQ(win::WideCharToMultiByte(win::CP_UTF8, 0, u"\u6587", 1, nullptr, 0, nullptr, nullptr), 3);
  EXPECT_EQ(win::MultiByteToWideChar(1252, 0, "a", 1, out, 3), 0);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

}  // namespace
