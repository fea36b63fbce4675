/*
 * Drains a tokenizer through hasMoreTokens and nextToken and compares the tokens as UTF-8, cutting
 * at any character of the delimiter set. Leading and adjacent delimiters give empty tokens, but
 * nothing follows a trailing one: "a&" is one token and "&" alone is one empty token. Asking for a
 * token past the end throws.
 */
#include "runtime/base/KQStringTokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/KQException.h"

namespace {

// Asks hasMoreTokens before each nextToken, so an empty source gives an empty vector instead of
// the exception.
std::vector<std::string> Split(const KQString& source, const KQString& delimiters) {
  KQStringTokenizer tokenizer(source, delimiters);
  std::vector<std::string> tokens;
  while (tokenizer.hasMoreTokens()) tokens.push_back(tokenizer.nextToken().getUtf8());
  return tokens;
}

TEST(KQStringTokenizer, Tokens) {
  using V = std::vector<std::string>;
  struct Case {
    const char* source;
    const char* delimiters;
    V tokens;
  } cases[] = {
      {"a&b", "&", V{"a", "b"}},
      {"a&&b", "&", V{"a", "", "b"}},
      {"&a", "&", V{"", "a"}},
      {"a&", "&", V{"a"}},
      {"", "&", V{}},
      {"&", "&", V{""}},
      {"a=1&b=2", "&", V{"a=1", "b=2"}},
      {"a,b;c", ",;", V{"a", "b", "c"}},
      {"abc", "", V{"abc"}},
      {"\xC3\xA9&\xF0\x9F\x98\x80", "&", V{"\xC3\xA9", "\xF0\x9F\x98\x80"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(KQString(c.source), KQString(c.delimiters)), c.tokens) << c.source;
}

TEST(KQStringTokenizer, ThrowsPastTheLastToken) {
  KQStringTokenizer tokenizer(KQString("a=1&b=2"), KQString(u"&"));
  EXPECT_STREQ(tokenizer.nextToken().getUtf8(), "a=1");
  EXPECT_TRUE(tokenizer.hasMoreTokens());
  EXPECT_STREQ(tokenizer.nextToken().getUtf8(), "b=2");
  EXPECT_FALSE(tokenizer.hasMoreTokens());
  try {
    tokenizer.nextToken();
    ADD_FAILURE() << "no throw";
  } catch (const KQException& e) {
    EXPECT_STREQ(e.getMessage().getUtf8(), "KQStringTokenizer::nextToken called with no tokens remaining");
  }
}

}  // namespace
