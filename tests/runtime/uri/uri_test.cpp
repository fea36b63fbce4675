/*
 * Parses URI texts and compares kind, components and error messages with expected ones. Accepted
 * texts go through a table that covers splitting and normalising together, component by component.
 * Refused texts must throw IllegalURIReference with a message that quotes the text, the offending
 * byte and its position. Positions count bytes from 0 in the UTF-8 form, also when the text came
 * in as UTF-16.
 */
#include "runtime/uri/URI.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/system/system.h"

namespace {

// nullopt: the component must be undefined.
using Expect = std::optional<std::string>;

void ExpectComponent(const URI::Component& c, const Expect& want, const std::string& where) {
  ASSERT_EQ(c.IsDefined(), want.has_value()) << where;
  if (want) {
    EXPECT_EQ(c.GetValue(), *want) << where;
  }
}

// Scheme and host become lower case, but user information keeps its case and port 80 stays. %7e is
// decoded to a tilde, whereas %2f stays an escape and just gets capital digits, as decoding it
// would add a path separator. Dot segments are removed in absolute URIs alone: //H/x/../y keeps
// its path. Surplus .. segments stop at the root, so /a/b/../../../c/. becomes /c/. An empty
// fragment is defined, yet the kind stays kAbsolute.
TEST(URI, ParseAndNormaliseTable) {
  const std::nullopt_t no = std::nullopt;
  const struct {
    std::string text;
    URI::Kind kind;
    Expect scheme, authority, path, query, fragment;
  } cases[] = {
      {"FOO://H:8080/a/./b/../c?q=1#f", URI::kAbsoluteWithFragment, "foo", "h:8080", "/a/c", "q=1", "f"},
      {"x://Us.Er:PW@Host.Example:80/P?Q#", URI::kAbsolute, "x", "Us.Er:PW@host.example:80", "/P", "Q", ""},
      {"//H/x/../y", URI::kRelative, no, "h", "/x/../y", no, no},
      {"x://h", URI::kAbsolute, "x", "h", "", no, no},
      {"x://h/%7euser/%2f", URI::kAbsolute, "x", "h", "/~user/%2F", no, no},
      {"x://[::1]:80/", URI::kAbsolute, "x", "[::1]:80", "/", no, no},
      {"x://[::1]", URI::kAbsolute, "x", "[::1]", "", no, no},
      {"x://h/a/..", URI::kAbsolute, "x", "h", "/", no, no},
      {"x://h/..", URI::kAbsolute, "x", "h", "/", no, no},
      {"x:/a/b/../../../c/.", URI::kAbsolute, "x", no, "/c/", no, no},
      // Decoded escapes take part in the grammar and in dot removal.
      {"x://h/%2e%2E/a/%2E", URI::kAbsolute, "x", "h", "/a/", no, no},
      {"%46oo:bar", URI::kAbsolute, "foo", no, "bar", no, no},
      {"abc", URI::kRelative, no, no, "abc", no, no},
      {"a/./b", URI::kRelative, no, no, "a/./b", no, no},
      {"", URI::kRelative, no, no, "", no, no},
      {"?q#f", URI::kRelative, no, no, "", "q", "f"},
      {"x:", URI::kAbsolute, "x", no, "", no, no},
      {"x:/", URI::kAbsolute, "x", no, "/", no, no},
      {"x://", URI::kAbsolute, "x", "", "", no, no},
      {"x://u@", URI::kAbsolute, "x", "u@", "", no, no},
      {"x:a?b?c/#d?/", URI::kAbsoluteWithFragment, "x", no, "a", "b?c/", "d?/"},
      {"ab+c:x", URI::kAbsolute, "ab+c", no, "x", no, no},
      {"a_b:x", URI::kRelative, no, no, "a_b:x", no, no},
  };
  for (const auto& c : cases) {
    const URI uri(c.text);
    EXPECT_EQ(uri.GetKind(), c.kind) << c.text;
    ExpectComponent(uri.GetScheme(), c.scheme, c.text + " scheme");
    ExpectComponent(uri.GetAuthority(), c.authority, c.text + " authority");
    ExpectComponent(uri.GetPath(), c.path, c.text + " path");
    ExpectComponent(uri.GetQuery(), c.query, c.text + " query");
    ExpectComponent(uri.GetFragment(), c.fragment, c.text + " fragment");
  }
}

TEST(URI, UndefinedComponentAndCopy) {
  const URI uri("x://h");
  try {
    uri.GetQuery().GetValue();
    FAIL() << "no exception";
  } catch (const IllegalURIReference& e) {
    EXPECT_EQ(e.GetMessage(), "Cannot get value of unspecified URI component.");
  }
  // The copy must carry over undefined components too, not turn them into empty ones.
  const URI copy(uri);
  EXPECT_EQ(copy.GetKind(), URI::kAbsolute);
  EXPECT_EQ(copy.GetAuthority().GetValue(), "h");
  EXPECT_FALSE(copy.GetQuery().IsDefined());
}

TEST(URI, ParsesTheUtf8FormOfAKQString) {
  const KQString wide(u"X://H\u00E9/p");
  try {
    URI uri(wide);
    FAIL() << "accepted";
  } catch (const IllegalURIReference& e) {
    // The first byte of the two-byte UTF-8 form, at its byte position.
    EXPECT_EQ(e.GetMessage(), "URI X://H\xC3\xA9/p contains an illegal character '\xC3' (position 5)");
  }
  // Parsing must not convert the caller's string in place.
  EXPECT_EQ(wide.encoding(), KQString::Utf16);

  const URI uri(KQString(u"X://User@H/a/../b"));
  EXPECT_EQ(uri.GetAuthority().GetValue(), "User@h");
  EXPECT_EQ(uri.GetPath().GetValue(), "/b");
  EXPECT_EQ(URI(KQString("abc")).GetPath().GetValue(), "abc");
}

TEST(URI, RefusalsNameTheByteAndPosition) {
  std::vector<std::string> debug_output;
  // The sink holds a reference to the local vector, so it has to be detached before the test
  // returns.
  win::testing::SetDebugOutputSink([&](std::string_view s) { debug_output.emplace_back(s); });
  const struct {
    // A std::string with its length, because one case contains a NUL byte.
    std::string text;
    char byte;
    size_t position;
  } cases[] = {
      {"x://h/a b", ' ', 7},
      {"x://h/%zz", '%', 7},
      {"x://h/%4z", '%', 8},
      {"x://h/%4", '%', 6},
      {"a%", '%', 1},
      {"x:?", '?', 2},
      {"x:#", '#', 2},
      {"/?", '?', 1},
      {"x://h#a#b", '#', 7},
      {"x://u@h:80:1", ':', 10},
      {"x://u@h:8a", 'a', 9},
      {"C:\\dir", '\\', 2},
      {"x://h/\xC3\xA9", '\xC3', 6},
      {"\xC3", '\xC3', 0},
      {"x://h/a\tb", '\t', 7},
      {std::string("x://h/\0", 7), '\0', 6},
      {"x://[a_b]", '_', 6},
      {"x://[::1/x", '/', 8},
      {"x://[::1]x", 'x', 9},
      // An address literal left open at the end blames its "[".
      {"x://[::1", '[', 4},
      {"x://[", '[', 4},
  };
  for (const auto& c : cases) {
    try {
      URI uri(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const IllegalURIReference& e) {
      // The byte goes into the message raw, so NUL and half of a UTF-8 sequence are compared as
      // they are.
      const std::string expected = "URI " + c.text + " contains an illegal character '" + c.byte +
                                   "' (position " + std::to_string(c.position) + ")";
      EXPECT_EQ(e.GetMessage(), expected);
    }
  }
  // The message quotes the text, password and all; it is never logged.
  try {
    URI uri("https://user:secret@h/a b");
  } catch (const IllegalURIReference&) {
  }
  win::testing::SetDebugOutputSink({});
  EXPECT_TRUE(debug_output.empty());
}

}  // namespace
