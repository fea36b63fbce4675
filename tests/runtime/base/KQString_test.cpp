/*
 * Exercises a string that holds one live buffer with a tag (None, Ansi, Utf8 or Utf16) and
 * converts that buffer in place when a getter asks for another form. Most tests are tables whose
 * rows give the input, the tag and the bytes or units expected afterwards. Because a getter can
 * change both tag and buffer, the tests read encoding() and Raw() before calling one whenever the
 * earlier state matters. Operations that take a second string are also checked for leaving that
 * string's tag alone.
 */
#include "runtime/base/KQString.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/base/KQException.h"

namespace {

using Enc = KQString::Encoding;

// The live form's units as bytes, without converting.
std::string Raw(const KQString& s) {
  // Takes the byte length from the string, so NULs inside the text and the zero bytes of UTF-16
  // units are kept.
  return std::string(static_cast<const char*>(s.rawData()), s.rawByteLength());
}

// Copies into a std::string so that EXPECT_EQ compares the text and not two pointers.
std::string MessageOf(const KQException& e) { return e.getMessage().getUtf8(); }

TEST(KQString, TagOfNarrowText) {
  struct Case {
    const char* name;
    const char* text;
    // Bytes to take from text; -1 means up to the terminating NUL.
    int64_t length;
    // None asks the constructor to detect the tag. Any other value is kept without looking at the
    // bytes, so "abc" can be tagged Utf8.
    Enc given;
    // Detection answers Utf8 only for well-formed text with at least one multibyte sequence. C3 A9
    // qualifies; a lone E9 lacks its continuation bytes and stays Ansi, as does plain ASCII.
    Enc tag;
    Enc detected;  // what assignNarrow, which always detects, gives
    // Narrow text is counted in bytes, so the one character C3 A9 has length 2.
    uint64_t units;
  } cases[] = {
      {"null", nullptr, -1, KQString::None, KQString::None, KQString::None, 0},
      {"empty", "", -1, KQString::None, KQString::Ansi, KQString::Ansi, 0},
      {"ascii", "abc", -1, KQString::None, KQString::Ansi, KQString::Ansi, 3},
      {"utf8 e acute", "\xC3\xA9", -1, KQString::None, KQString::Utf8, KQString::Utf8, 2},
      {"latin-1 e acute", "\xE9", -1, KQString::None, KQString::Ansi, KQString::Ansi, 1},
      {"given utf8 stays", "abc", -1, KQString::Utf8, KQString::Utf8, KQString::Ansi, 3},
      {"given ansi stays", "\xC3\xA9", -1, KQString::Ansi, KQString::Ansi, KQString::Utf8, 2},
      {"length cuts", "abcdef", 2, KQString::None, KQString::Ansi, KQString::Ansi, 2},
      // Detection stops at the NUL, the copy does not.
      {"nul inside", "a\0\xC3\xA9", 4, KQString::None, KQString::Ansi, KQString::Ansi, 4},
  };
  for (const auto& c : cases) {
    KQString s(c.text, c.length, c.given);
    EXPECT_EQ(s.encoding(), c.tag) << c.name;
    EXPECT_EQ(s.length(), c.units) << c.name;
    // Starts with content so that the null row also proves the old text is dropped.
    KQString a("old");
    a.assignNarrow(c.text, c.length);
    EXPECT_EQ(a.encoding(), c.detected) << c.name;
    EXPECT_EQ(a.length(), c.units) << c.name;
  }
  // Wide input needs no detection, but a null pointer gives None here just as it does for narrow
  // input.
  EXPECT_EQ(KQString(u"x").encoding(), KQString::Utf16);
  EXPECT_EQ(KQString(static_cast<const char16_t*>(nullptr)).encoding(), KQString::None);
  EXPECT_EQ(KQMakeUtf8StringFromText("abc").encoding(), KQString::Utf8);
  KQString w("x");
  // An explicit count carries the NUL along: a, b, NUL and c make 4 units.
  w.assignWide(u"ab\0c", 4);
  EXPECT_EQ(w.encoding(), KQString::Utf16);
  EXPECT_EQ(w.length(), 4u);
}

// Every tag-to-form conversion, checked on the bytes left in the live buffer.
TEST(KQString, ConversionsInPlace) {
  // One value per getter. Ansi text is read as UTF-8 in these rows, which is why C3 A9 becomes the
  // single unit 00E9, while a byte that does not decode, such as a lone E9, becomes U+FFFD.
  enum Form { kMultiByte, kUtf8, kWide };
  struct Case {
    const char* name;
    // Converted in place by the getter under test, so the loop below has to take each row by
    // non-const reference.
    KQString source;
    Form form;
    Enc tag;
    // UTF-16 units appear low byte first: U+6587 is 87 65, and U+FFFD is FD FF.
    std::string raw;  // live buffer afterwards
  } cases[] = {
      {"ansi to utf16", KQString("h\xC3\xA9", -1, KQString::Ansi), kWide, KQString::Utf16,
       std::string("h\0\xE9\0", 4)},
      {"invalid ansi to utf16", KQString("\xE9"), kWide, KQString::Utf16, "\xFD\xFF"},
      {"ansi to utf8, invalid", KQString("a\xE9"), kUtf8, KQString::Utf8, "a\xEF\xBF\xBD"},
      {"utf8 to utf16", KQString("\xE6\x96\x87"), kWide, KQString::Utf16, "\x87\x65"},
      {"utf8 to ansi", KQString("\xC3\xA9"), kMultiByte, KQString::Ansi, "\xC3\xA9"},
      {"utf8 with overlong to ansi", KQString("\xC0\x80z", -1, KQString::Utf8), kMultiByte, KQString::Ansi,
       "\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"utf16 to ansi", KQString(u"\u00E9"), kMultiByte, KQString::Ansi, "\xC3\xA9"},
      {"utf16 to utf8", KQString(u"\U0001F600"), kUtf8, KQString::Utf8, "\xF0\x9F\x98\x80"},
      {"unpaired surrogate to utf8", KQString(std::u16string(1, u'\xD800').c_str()), kUtf8, KQString::Utf8,
       "\xEF\xBF\xBD"},
      {"same form: nothing", KQString("abc"), kMultiByte, KQString::Ansi, "abc"},
      {"nul inside: converted up to it", KQString("ab\0cd", 5), kWide, KQString::Utf16,
       std::string("a\0b\0", 4)},
      {"none stays none", KQString(), kWide, KQString::None, ""},
  };
  for (auto& c : cases) {
    const char* narrow = nullptr;
    const char16_t* wide = nullptr;
    switch (c.form) {
      case kMultiByte: narrow = c.source.getMultiByte(); break;
      case kUtf8: narrow = c.source.getUtf8(); break;
      case kWide: wide = c.source.getWide(); break;
    }
    // Even a None string must give a usable pointer. Stopping here also keeps a null out of the
    // std::string built below.
    ASSERT_TRUE(narrow != nullptr || wide != nullptr) << c.name;
    EXPECT_EQ(c.source.encoding(), c.tag) << c.name;
    EXPECT_EQ(Raw(c.source), c.raw) << c.name;
    if (narrow) {
      // Reads up to the first NUL, so a match with the raw bytes shows that the returned text is
      // terminated at the buffer's end.
      EXPECT_EQ(std::string(narrow), c.raw) << c.name;
    }
  }
}

TEST(KQString, Utf8OfValidAnsiOnlyRetags) {
  // The tag has to be given: detection would answer Utf8 for these bytes, and getUtf8 would then
  // have nothing to change.
  KQString s("caf\xC3\xA9", -1, KQString::Ansi);
  const void* before = s.rawData();
  EXPECT_STREQ(s.getUtf8(), "caf\xC3\xA9");
  EXPECT_EQ(s.encoding(), KQString::Utf8);
  // The same address proves that valid text was neither copied nor reallocated.
  EXPECT_EQ(s.rawData(), before);
  // A NUL inside: re-tagging keeps every byte.
  KQString n("a\0b", 3, KQString::Ansi);
  // Called only for its effect on the tag. A real conversion would stop at the NUL, as the
  // "ab\0cd" row above does, and lose the b.
  n.getUtf8();
  EXPECT_EQ(Raw(n), std::string("a\0b", 3));
}

TEST(KQString, EmptyFormsAreNeverNull) {
  // On a None string the getters answer with an empty terminated text, yet no buffer is created:
  // rawData() is still null afterwards.
  KQString s;
  EXPECT_STREQ(s.getMultiByte(), "");
  EXPECT_STREQ(s.getUtf8(), "");
  EXPECT_EQ(s.getWide()[0], u'\0');
  EXPECT_EQ(s.rawData(), nullptr);
  EXPECT_EQ(s.rawByteLength(), 0u);
  KQString t("abc");
  // Clearing goes back to None, which differs from a string built from "", whose tag is Ansi.
  t.clear();
  EXPECT_EQ(t.encoding(), KQString::None);
  EXPECT_EQ(t.length(), 0u);
}

TEST(KQString, CopiesAndAssignment) {
  KQString a(u"\u6587x");
  KQString b(a);
  EXPECT_EQ(b.encoding(), KQString::Utf16);
  b.getUtf8();  // converting the copy leaves the original alone
  EXPECT_EQ(a.encoding(), KQString::Utf16);
  // Self-assignment must keep both units; releasing the old buffer before copying would lose them.
  a = a;
  EXPECT_EQ(a.length(), 2u);
  KQString c("xyz");
  c = b;
  // b was converted by getUtf8 above, so the assignment hands over its Utf8 bytes and tag, not the
  // UTF-16 text it was copied from.
  EXPECT_EQ(Raw(c), "\xE6\x96\x87x");
  // Assigning a None string passes on the None tag; the target does not become an empty Ansi
  // string.
  c.assign(KQString());
  EXPECT_EQ(c.encoding(), KQString::None);
  KQString moved(std::move(b));
  EXPECT_EQ(moved.encoding(), KQString::Utf8);
  EXPECT_EQ(b.encoding(), KQString::None);  // NOLINT: moved-from is defined empty
}

TEST(KQString, AppendAcrossTags) {
  struct Case {
    const char* name;
    KQString a;
    KQString b;
    // The result takes the widest tag of the two: Utf16 if either side has it, else Utf8 if either
    // side has it, else Ansi. A None side has no say, so empty + utf16 is Utf16 and ansi + empty
    // stays Ansi.
    Enc tag;
    std::string utf8;
  } cases[] = {
      {"ansi + ansi", KQString("ab"), KQString("cd"), KQString::Ansi, "abcd"},
      {"utf8 + ansi", KQString("\xC3\xA9"), KQString("x"), KQString::Utf8, "\xC3\xA9x"},
      {"ansi + utf8", KQString("x"), KQString("\xC3\xA9"), KQString::Utf8, "x\xC3\xA9"},
      {"invalid ansi + utf8", KQString("\xE9"), KQString("\xC3\xA9"), KQString::Utf8, "\xEF\xBF\xBD\xC3\xA9"},
      {"utf8 + invalid ansi", KQString("\xC3\xA9"), KQString("\xE9"), KQString::Utf8, "\xC3\xA9\xEF\xBF\xBD"},
      {"utf16 + ansi", KQString(u"a"), KQString("b"), KQString::Utf16, "ab"},
      {"utf16 + utf8", KQString(u"a"), KQString("\xC3\xA9"), KQString::Utf16, "a\xC3\xA9"},
      {"ansi + utf16", KQString("a"), KQString(u"\U0001F600"), KQString::Utf16, "a\xF0\x9F\x98\x80"},
      {"empty + utf16", KQString(), KQString(u"z"), KQString::Utf16, "z"},
      {"ansi + empty", KQString("z"), KQString(), KQString::Ansi, "z"},
      {"nul inside both", KQString("a\0b", 3), KQString("c\0d", 3), KQString::Ansi, std::string("a\0bc\0d", 6)},
  };
  for (auto& c : cases) {
    // Noted before the call because append has to convert the argument's text without touching the
    // argument itself.
    const Enc otherTag = c.b.encoding();
    c.a.append(c.b);
    EXPECT_EQ(c.a.encoding(), c.tag) << c.name;
    EXPECT_EQ(c.b.encoding(), otherTag) << c.name << ": the argument must not be converted";
    // A Utf16 result is converted before comparing. Narrow results are compared raw, since a
    // C-string comparison would stop at the first NUL of "a\0bc\0d" and miss four of its six
    // bytes.
    if (c.tag == KQString::Utf16) {
      EXPECT_STREQ(c.a.getUtf8(), c.utf8.c_str()) << c.name;
    } else {
      EXPECT_EQ(Raw(c.a), c.utf8) << c.name;
    }
  }
  KQString self("ab");
  // Source and target are the same buffer, so growing must not lose the bytes still to be copied.
  // Each call doubles the text: 2, 4, then 8 bytes.
  self.append(self).append(self);
  EXPECT_STREQ(self.getMultiByte(), "abababab");
}

TEST(KQString, AppendHelpers) {
  struct Case {
    int64_t value;
    const char* text;
  } cases[] = {{0, "0"}, {-42, "-42"}, {INT64_MAX, "9223372036854775807"}, {INT64_MIN, "-9223372036854775808"}};
  for (const auto& c : cases) {
    KQString s("n=");
    // INT64_MIN is the edge: its magnitude does not fit in int64_t, so code that negates the value
    // before writing digits would overflow.
    s.appendInt64(c.value);
    EXPECT_EQ(s.encoding(), KQString::Ansi);
    EXPECT_EQ(Raw(s), std::string("n=") + c.text);
  }
  KQString w("ab");
  // Appending a unit turns the Ansi text into Utf16 first, giving 2 + 1 units.
  w.appendWideChar(u'\u6587');
  EXPECT_EQ(w.encoding(), KQString::Utf16);
  EXPECT_EQ(w.length(), 3u);
  KQString n;
  // The first call detects Utf8 on a None string; the null one adds nothing and leaves that tag.
  n.appendNarrow("\xC3\xA9", 2).appendNarrow(nullptr);
  EXPECT_EQ(n.encoding(), KQString::Utf8);
  EXPECT_EQ(Raw(KQString::concat(KQString("a"), KQString("b"))), "ab");
  EXPECT_EQ(KQString::concatChar(KQString("a"), u'b').wideCharAt(1), u'b');
  // Many single appends: the content must survive every growth.
  KQString many;
  for (int i = 0; i < 5000; ++i) many.appendWideChar(static_cast<char16_t>(u'a' + i % 26));
  ASSERT_EQ(many.length(), 5000u);
  // 4999 % 26 is 7, so the last unit is 'h'.
  EXPECT_EQ(many.wideCharAt(4999), u'a' + 4999 % 26);
}

TEST(KQString, Compare) {
  struct Case {
    const char* name;
    KQString a;
    KQString b;
    // Applies to a only; b is compared from its beginning. A start equal to the length is allowed
    // and leaves an empty, and so lower, text.
    uint64_t start;
    // 0 means no limit. With 2, "cat" and "cau" compare equal because only "ca" is looked at.
    uint64_t count;
    int sign;
  } cases[] = {
      {"cat cau", KQString("cat"), KQString("cau"), 0, 0, -1},
      {"cat cat", KQString("cat"), KQString("cat"), 0, 0, 0},
      {"cat ca", KQString("cat"), KQString("ca"), 0, 0, 1},
      {"ca cat: prefix is lower", KQString("ca"), KQString("cat"), 0, 0, -1},
      {"start at end", KQString("cat"), KQString("x"), 3, 0, -1},
      {"count stops early", KQString("cat"), KQString("cau"), 0, 2, 0},
      {"from start", KQString("scat"), KQString("cat"), 1, 0, 0},
      {"both empty", KQString(), KQString(""), 0, 0, 0},
      {"empty vs text", KQString(), KQString("a"), 0, 0, -1},
      {"text vs empty", KQString("a"), KQString(), 0, 0, 1},
      {"utf8 vs ansi, same bytes", KQString("\xC3\xA9"), KQString("\xC3\xA9", -1, KQString::Ansi), 0, 0, 0},
      // Ansi copy converted through the code page: E9 becomes U+FFFD.
      {"utf8 vs invalid ansi", KQString("\xEF\xBF\xBD"), KQString("\xE9"), 0, 0, 0},
      {"utf16 vs utf8", KQString(u"\u00E9"), KQString("\xC3\xA9"), 0, 0, 0},
      {"ansi vs utf16", KQString("ab"), KQString(u"ab"), 0, 0, 0},
      // Byte order, not unit order: 00 01 against FF 00.
      {"utf16 little-endian", KQString(u"\u0100"), KQString(u"\u00FF"), 0, 0, -1},
  };
  for (auto& c : cases) {
    const Enc otherTag = c.b.encoding();
    const int r = c.a.compare(c.b, c.start, c.count);
    // Reduces the result to -1, 0 or 1, so only its sign is fixed, not its size.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.name;
    EXPECT_EQ(c.b.encoding(), otherTag) << c.name;
  }
  try {
    // "cat" accepts start 3, as a row above shows; 4 is the first position refused.
    KQString("cat").compare(KQString("x"), 4);
    ADD_FAILURE() << "no throw";
  } catch (const KQException& e) {
    EXPECT_EQ(MessageOf(e), "Invalid start position");
  }
}

TEST(KQString, FindAndReverseFind) {
  KQString hello("hello");
  struct Case {
    bool reverse;
    char16_t unit;
    // The first index looked at. find goes up from it and reverseFind goes down, so reverseFind of
    // 'l' from 2 gives 2 but from 1 gives npos. A reverse start beyond the end, such as 100 or
    // npos, begins at the last unit.
    uint64_t start;
    uint64_t index;
  } cases[] = {
      {false, u'l', 0, 2}, {false, u'l', 3, 3}, {false, u'h', 1, KQString::npos},
      {false, u'z', 0, KQString::npos}, {false, u'o', 5, KQString::npos}, {false, u'o', 4, 4},
      {true, u'l', KQString::npos, 3}, {true, u'l', 2, 2}, {true, u'l', 1, KQString::npos},
      {true, u'h', 0, 0}, {true, u'o', 100, 4}, {true, u'z', 4, KQString::npos},
  };
  for (const auto& c : cases) {
    const uint64_t got = c.reverse ? hello.reverseFind(c.unit, c.start) : hello.find(c.unit, c.start);
    EXPECT_EQ(got, c.index) << (c.reverse ? "reverseFind " : "find ") << char(c.unit) << " from " << c.start;
  }
  EXPECT_EQ(hello.encoding(), KQString::Utf16);  // the search converted it
  EXPECT_EQ(KQString().find(u'a', 0), KQString::npos);
  EXPECT_EQ(KQString().reverseFind(u'a'), KQString::npos);
  EXPECT_EQ(KQString("").reverseFind(u'a', 0), KQString::npos);
  // Found on UTF-16 positions, whatever the bytes were.
  EXPECT_EQ(KQString("\xE6\x96\x87/x").find(u'/', 0), 1u);

  KQString path("a/b/c");
  // Answers the number of units replaced: two here, and zero once no slash is left.
  EXPECT_EQ(path.replace(u'/', u'\\'), 2);
  EXPECT_STREQ(path.getUtf8(), "a\\b\\c");
  EXPECT_EQ(path.replace(u'/', u'\\'), 0);
}

TEST(KQString, SubstringAndIndexing) {
  struct Case {
    // A start beyond the end gives an empty string rather than an exception, and a count that is
    // too large is cut: 1 and 100 on "hello" give the four bytes "ello".
    uint64_t start;
    uint64_t count;
    const char* result;
  } cases[] = {{2, KQString::npos, "llo"}, {7, 1, ""},  {1, 100, "ello"}, {0, 0, ""},
               {5, KQString::npos, ""}, {0, 5, "hello"}, {4, 1, "o"}};
  // Being const, it cannot be converted, so each result carries the source's Ansi tag, the empty
  // ones too.
  const KQString hello("hello");
  for (const auto& c : cases) {
    KQString sub = hello.substring(c.start, c.count);
    EXPECT_EQ(sub.encoding(), KQString::Ansi);
    EXPECT_EQ(Raw(sub), c.result) << c.start << "," << c.count;
  }
  // Positions on the live form: bytes of a Utf8 string, units of a Utf16 one.
  EXPECT_EQ(Raw(KQString("\xC3\xA9z").substring(2)), "z");
  EXPECT_EQ(KQString(u"\u00E9z").substring(1).wideCharAt(0), u'z');

  KQString s(u"\u00E9z");
  // charAt first converts to Utf8, where the text is C3 A9 7A, so index 1 is the second byte of
  // the first character. wideCharAt converts back, and there index 1 is the z.
  EXPECT_EQ(s.charAt(1), '\xA9');  // on the Utf8 form
  EXPECT_EQ(s.encoding(), KQString::Utf8);
  EXPECT_EQ(s.wideCharAt(1), u'z');
  for (auto probe : {0, 1}) {
    try {
      // Each call tries the first index past the end of its own form: 2 for the two UTF-16 units,
      // 3 for the three UTF-8 bytes.
      probe ? s.charAt(3) : s.wideCharAt(2);
      ADD_FAILURE() << "no throw";
    } catch (const KQException& e) {
      EXPECT_EQ(MessageOf(e), "index out of bounds");
    }
  }
}

TEST(KQString, ToLowerChangesOnlyAsciiLetters) {
  // C3 80 is a capital letter with a lower-case partner outside ASCII, and it must come through
  // unchanged.
  KQString lower = KQString("AbC\xC3\x80Z-1").toLower();
  EXPECT_EQ(lower.encoding(), KQString::Utf16);
  EXPECT_STREQ(lower.getUtf8(), "abc\xC3\x80z-1");
  EXPECT_EQ(KQString().toLower().encoding(), KQString::None);
}

TEST(KQString, Format) {
  KQString s;
  // The returned count is in UTF-16 units without the NUL.
  EXPECT_EQ(s.format(KQString("%lld"), 12345678901234LL), 14u);
  EXPECT_EQ(s.encoding(), KQString::Utf16);
  EXPECT_STREQ(s.getUtf8(), "12345678901234");
  EXPECT_EQ(s.format(KQString("%d"), -7), 2u);
  EXPECT_STREQ(s.getUtf8(), "-7");

  // Around the first buffer of 32 units: the NUL must fit as well.
  for (int width : {31, 32, 40, 64, 1000, 70000}) {
    KQString t;
    // With its NUL, width 31 needs exactly 32 units and width 32 needs 33, the first to outgrow
    // the buffer. A shorter result stops the test here, before wideCharAt(width - 1) could throw.
    ASSERT_EQ(t.format(KQString(u"%0*d"), width, 5), static_cast<uint64_t>(width)) << width;
    EXPECT_EQ(t.wideCharAt(0), width > 1 ? u'0' : u'5');
    EXPECT_EQ(t.wideCharAt(width - 1), u'5');
  }
  // The text is formatted in UTF-8 and held as UTF-16.
  EXPECT_EQ(s.format(KQString("\xE6\x96\x87%s"), "\xF0\x9F\x98\x80"), 3u);
  // The count of 3 above is one unit for U+6587 plus a surrogate pair for U+1F600.
  EXPECT_EQ(s.wideCharAt(0), u'\u6587');

  // A format the formatter refuses: thrown at once, old content kept.
  KQString kept("kept");
  try {
    kept.format(KQString("%"));
    ADD_FAILURE() << "no throw";
  } catch (const KQException& e) {
    EXPECT_EQ(MessageOf(e), "format failed");
  }
  EXPECT_EQ(Raw(kept), "kept");
}

// formatV takes a va_list, which only a variadic caller can build; initial is the buffer size it
// starts with. A va_list that has been read through cannot be read again, so each retry inside
// formatV needs its own copy, while va_end for this one stays here.
uint64_t FormatVia(KQString* s, uint64_t initial, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  uint64_t n = s->formatV(KQString(fmt), initial, args);
  va_end(args);
  return n;
}

TEST(KQString, FormatVKeepsTheArgumentsAcrossRetries) {
  KQString s;
  // Initial size 2 forces retries; every retry must see the same arguments.
  EXPECT_EQ(FormatVia(&s, 2, "%d-%d-%lld", 11, 22, 3333333333LL), 16u);
  EXPECT_STREQ(s.getUtf8(), "11-22-3333333333");
}

TEST(KQString, ScanUtf8) {
  struct Case {
    const char* text;
    // Looks only at lead bytes and the number of continuation bytes. Overlong C0 80, the surrogate
    // ED A0 80, the six-byte FC form and F4 90 80 80 all pass, so 1 does not promise that a
    // conversion will be free of U+FFFD.
    uint32_t valid;
    // Set once a multibyte lead is met, even if its sequence is broken: a lone C3 gives valid 0
    // and multibyte 1.
    uint32_t multibyte;
  } cases[] = {
      {"", 1, 0},           {"abc", 1, 0},       {"\xC3\xA9", 1, 1},        {"\xC3", 0, 1},
      {"\xC0\x80", 1, 1},   {"\xFE", 0, 0},      {"\xFF", 0, 0},            {"\x80", 0, 0},
      {"a\xC3z", 0, 1},     {"\xED\xA0\x80", 1, 1}, {"\xFC\x80\x80\x80\x80\x80", 1, 1},
      {"\xF4\x90\x80\x80", 1, 1},
  };
  for (const auto& c : cases) {
    // 9 is a value the scan does not produce, so a result left unwritten would show.
    uint32_t valid = 9, multibyte = 9;
    EXPECT_EQ(KQScanUtf8(c.text, &valid, &multibyte), 1);
    EXPECT_EQ(valid, c.valid) << c.text;
    EXPECT_EQ(multibyte, c.multibyte) << c.text;
    EXPECT_EQ(KQIsValidUtf8(c.text), static_cast<int32_t>(c.valid));
    EXPECT_EQ(KQIsUtf8WithMultibyte(c.text), static_cast<int32_t>(c.valid && c.multibyte));
  }
  uint32_t untouched = 7;
  // Null is the case where the scan answers 0, and it must leave both results as they were.
  EXPECT_EQ(KQScanUtf8(nullptr, &untouched, &untouched), 0);
  EXPECT_EQ(untouched, 7u);
  EXPECT_EQ(KQIsValidUtf8(nullptr), 0);
}

TEST(KQString, SafeMemCopy) {
  const std::string zeros(4, '\0');
  struct Case {
    bool nullSource;
    uint64_t count;
    int32_t result;
    // A refused copy zeroes the whole destination, so no old bytes remain. A count of 0 succeeds
    // and changes nothing.
    std::string after;
  } cases[] = {{false, 0, 0, "wxyz"}, {false, 3, 0, "abcz"}, {false, 4, 0, "abcd"},
               {false, 5, 34, zeros}, {true, 2, 22, zeros}};
  for (const auto& c : cases) {
    // Filled to the last byte with no NUL, so the comparison below passes the length 4.
    char dst[4];
    std::memcpy(dst, "wxyz", 4);
    EXPECT_EQ(KQSafeMemCopy(dst, 4, c.nullSource ? nullptr : "abcde", c.count), c.result) << c.count;
    EXPECT_EQ(std::string(dst, 4), c.after) << c.count;
  }
  EXPECT_EQ(KQSafeMemCopy(nullptr, 4, "a", 1), 22);
}

}  // namespace
