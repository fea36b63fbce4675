#include "runtime/util/JsonText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(JsonText, QuotedEscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"plain text", "\"plain text\""},
      {"", "\"\""},
      {"caf\xC3\xA9 \xE6\x96\x87 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x96\x87 \xF0\x9F\x98\x80\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\f.txt", "\"C:\\\\dir\\\\f.txt\""},
      {"a/b", "\"a/b\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x01\x1F\x7F", 4), "\"\\u0000\\u0001\\u001f\x7F\""},
      {"end\\", "\"end\\\\\""},
  };
  for (const auto& c : cases) {
    std::string out = "[";
    AppendQuoted(&out, c.text);
    EXPECT_EQ(out, "[" + c.quoted) << c.text;
  }
}

TEST(JsonText, Members) {
  std::string body = "{";
  AppendJsonStringMember(&body, "name", "a \"b\"", true);
  AppendJsonIntMember(&body, "size", -5, true);
  AppendJsonIntMember(&body, "big", INT64_MIN, true);
  AppendJsonIntMember(&body, "n", 4294967296LL, false);
  AppendJsonStringMember(&body, "k\n", "", false);
  body += "}";
  EXPECT_EQ(body,
            "{\"name\": \"a \\\"b\\\"\", \"size\": -5, \"big\": -9223372036854775808, \"n\": 4294967296"
            "\"k\\n\": \"\"}");
}

}  // namespace
