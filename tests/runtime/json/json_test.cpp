/*
 * Checks the JSON parser, the node tree it builds and the bracketed path queries on that tree,
 * mostly through tables of texts and expected answers. A text is parsed either into a
 * JSONDocument, which answers typed queries, or into a Tree, which exposes the nodes themselves.
 * The parser is lenient in places, where a missing value becomes an Unset node, and strict in
 * others, so both the error flag and the node types are pinned down. Later tests cover nesting
 * depth, arena growth and reuse of a document.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "runtime/json/JSONDocument.h"
#include "runtime/json/JSONParser.h"
#include "runtime/json/JSONPath.h"
#include "runtime/json/JSONValue.h"

namespace {

// Every text is parsed from a heap block of exactly its size, with no NUL
// after it, so AddressSanitizer catches any read past the end.
class ExactText {
 public:
  explicit ExactText(const std::string& text) : size_(text.size()), bytes_(new char[text.size()]) {
    std::memcpy(bytes_.get(), text.data(), size_);
  }
  const char* data() const { return bytes_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<char[]> bytes_;
};

// The block is freed on return while the document is queried afterwards, so an answer that pointed
// back into the text would be a use after free.
void Parse(JSONDocument* doc, const std::string& text) {
  ExactText exact(text);
  doc->Parse(exact.data(), exact.size());
}

// Parser and tree for checks of node types, which the document's queries do
// not show (a Double, Unset, Null).
struct Tree {
  // Members are built in the order they are declared, so exact has to stay before parser, which
  // takes its pointer and size. The parse runs in the body, once both exist.
  explicit Tree(const std::string& text) : exact(text), parser(exact.data(), exact.size()) { ok = parser.Parse(); }
  const JSONValue* At(std::string_view path) { return JSONPath(path).Resolve(parser.root()); }
  ExactText exact;
  JSONParser parser;
  bool ok;
};

// An array takes a gap or an end comma as an Unset element, while an object needs a key after each
// comma, so [1,] passes and {"a":1,} fails. What follows a finished root value is ignored; inside
// an array it must be a comma or a closing bracket, hence the difference between truex and
// [truex].
TEST(JSONParser, ParseErrorTable) {
  const struct {
    const char* text;
    bool error;
  } cases[] = {
      {"", false},
      {" \t\r\n\v\f", false},
      {"hello", false},  // cannot start a value: Unset root
      {"nothing", true},  // starts like null
      {"tru", true},
      {"true", false},
      {"truex", false},  // nothing is required after the word
      {"[truex]", true},
      {"fals", true},
      {"nul", true},
      {"{\"a\":1}", false},
      {"{\"a\":1} trailing {[", false},
      {"{\"a\":}", false},
      {"{\"a\":1,}", true},
      {"{,}", true},
      {"{\"a\" 1}", true},
      {"{a:1}", true},
      {"{\"a\":1 \"b\":2}", true},
      {"{\"a\":1", true},
      {"{\"a\":", true},
      {"{\"a\"", true},
      {"{", true},
      {"{ ", true},
      {"[1,,2]", false},
      {"[1,]", false},
      {"[,]", false},
      {"[1 2]", true},
      {"[1", true},
      {"[1,", true},
      {"[", true},
      {"[\"a\"", true},
      {"0", false},
      {"-0", false},
      {"01", true},
      {"-01", true},
      {"-", true},
      {".5", true},
      {"-.5", true},
      {"1.", true},
      {"1.e5", true},
      {"1e", true},
      {"1e+", true},
      {"1E-", true},
      {"\"abc\"", false},
      {"\"abc", true},
      {"\"", true},
      {"\"a\tb\"", true},  // raw control byte
      {"\"a\x7f\xe9\"", false},
      {"\"\\", true},
      {"\"\\x\"", true},
      {"\"\\u00e\"", true},
      {"\"\\u00e", true},
      {"\"\\u00G0\"", true},
      {"\"\\uD83D\\u12\"", true},  // the escape after a high surrogate is still checked
      {"\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", false},
  };
  for (const auto& c : cases) {
    JSONDocument doc;
    Parse(&doc, c.text);
    EXPECT_EQ(doc.HasParseError(), c.error) << c.text;
  }
}

// Unset marks a place where a value was expected and none began; Null is the written word null. In
// [1,] the end comma opens a second element, so the path [1] finds a node there instead of
// nothing.
TEST(JSONParser, NodeTypeTable) {
  const struct {
    const char* text;
    const char* path;
    JSONValue::Type type;
  } cases[] = {
      {"", "", JSONValue::Unset},
      {"hello", "", JSONValue::Unset},
      {"{\"a\":}", "[a]", JSONValue::Unset},
      {"[1,,2]", "[1]", JSONValue::Unset},
      {"[1,]", "[1]", JSONValue::Unset},
      {"null", "", JSONValue::Null},
      {"[true,false]", "[1]", JSONValue::Bool},
      {"{\"a\":{}}", "[a]", JSONValue::Object},
      {"[[]]", "[]", JSONValue::Array},
      {"\"\"", "", JSONValue::String},
  };
  for (const auto& c : cases) {
    Tree tree(c.text);
    EXPECT_TRUE(tree.ok) << c.text;
    const JSONValue* node = tree.At(c.path);
    ASSERT_NE(node, nullptr) << c.text;
    EXPECT_EQ(node->type(), c.type) << c.text;
  }
}

TEST(JSONParser, Numbers) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // These have neither a decimal point nor a negative exponent, and their value fits int64_t with
  // the exponent applied. 922337203685477580e1 gives 9223372036854775800, 7 below the maximum, and
  // the minimum fits although its digits alone, without the sign, do not. A zero stays zero under
  // a huge exponent.
  const struct {
    const char* text;
    int64_t integer;
  } integers[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-17", -17},
      {"1e5", 100000},
      {"5E+2", 500},
      {"0e999999999", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"922337203685477580e1", 9223372036854775800},
      {"-1e18", -1000000000000000000},
  };
  for (const auto& c : integers) {
    Tree tree(c.text);
    ASSERT_TRUE(tree.ok) << c.text;
    const int64_t* value = tree.At("")->AsInt64();
    ASSERT_NE(value, nullptr) << c.text;
    EXPECT_EQ(*value, c.integer) << c.text;
  }

  const double kInf = std::numeric_limits<double>::infinity();
  // A decimal point or a negative exponent gives a double here, even for 1.0, and so does a value
  // too large: 922337203685477581e1 is 9223372036854775810, 3 above the int64_t maximum. Exponents
  // too long for an integer must still end in infinity or zero with the sign kept, not wrap.
  const struct {
    const char* text;
    double value;
  } doubles[] = {
      {"2.5", 2.5},
      {"1.0", 1.0},
      {"25e-1", 2.5},
      {"1e-5", 1e-5},
      {"-0.0", -0.0},
      {"9223372036854775808", 9223372036854775808.0},    // 2^63
      {"-9223372036854775809", -9223372036854775808.0},  // below -2^63
      {"18446744073709551616", 18446744073709551616.0},  // 2^64, which a wrapping sum would make 0
      {"922337203685477581e1", 9223372036854775810.0},
      {"1e19", 1e19},
      {"1e999999999", kInf},
      {"-1e999999999", -kInf},
      {"1e99999999999999999999999999", kInf},
      {"1e-999999999", 0.0},
      {"-1.5e-999999999", -0.0},
      {"0.0001e-400", 0.0},
  };
  for (const auto& c : doubles) {
    Tree tree(c.text);
    ASSERT_TRUE(tree.ok) << c.text;
    const double* value = tree.At("")->AsDouble();
    ASSERT_NE(value, nullptr) << c.text;
    EXPECT_EQ(*value, c.value) << c.text;
    // -0.0 compares equal to 0.0, so the sign bit is checked on its own.
    EXPECT_EQ(std::signbit(*value), std::signbit(c.value)) << c.text;
  }

  // A million digits are read in one pass, not digit by digit into a wrap.
  std::string huge(1000000, '7');
  Tree tree(huge);
  ASSERT_TRUE(tree.ok);
  ASSERT_NE(tree.At("")->AsDouble(), nullptr);
  EXPECT_EQ(*tree.At("")->AsDouble(), kInf);
}

TEST(JSONParser, StringEscapes) {
  // A surrogate pair is joined into one code point: D83D and DE00 give 0x10000 + (0x3D << 10) +
  // 0x200 = 0x1F600, written as the four bytes F0 9F 98 80. A half without its partner becomes
  // U+FFFD, the bytes EF BF BD, and the escape after it is still decoded: in D83D D83D DE00 the
  // first is replaced and the other two pair up.
  const struct {
    const char* text;
    // One literal below is split before its A, because A would otherwise be read as one more digit
    // of the hex escape. The raw E9 byte is expected back unchanged, so strings are not checked
    // for valid UTF-8.
    std::string bytes;
  } cases[] = {
      {"\"plain\"", "plain"},
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\u20AC\"", "\xE2\x82\xAC"},
      {"\"a\\u0041\\u007a\"", "aAz"},
      {"\"a\\u0000b\"", "ab"},  // \u0000 adds nothing
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},  // one code point, four bytes
      {"\"\\ud83d\\ude00.pdf\"", "\xF0\x9F\x98\x80.pdf"},
      {"\"\\uD83D\"", "\xEF\xBF\xBD"},           // lone high surrogate
      {"\"\\uDE00x\"", "\xEF\xBF\xBDx"},         // lone low surrogate
      {"\"\\uD83Dx\"", "\xEF\xBF\xBDx"},
      {"\"\\uD83D\\u0041\"", "\xEF\xBF\xBD" "A"},
      {"\"\\uD83D\\uD83D\\uDE00\"", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\"\\uD83D\\n\"", "\xEF\xBF\xBD\n"},
      {"\"raw \xE9 byte\"", "raw \xE9 byte"},
      {"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", "a\"b\\c/d\b\f\n\r\t"},
  };
  for (const auto& c : cases) {
    JSONDocument doc;
    Parse(&doc, c.text);
    std::string value;
    EXPECT_FALSE(doc.HasParseError()) << c.text;
    EXPECT_TRUE(doc.GetString("", &value)) << c.text;
    EXPECT_EQ(value, c.bytes) << c.text;
  }
}

// Raw runs are scanned several bytes at a time: a byte that ends or breaks a
// run must be found at every offset and run length, and bytes that only look
// alike (high bit set) must not.
TEST(JSONParser, RawRunsAtEveryOffset) {
  // An unescaped quote ends the string too early and the text after it breaks the array. The bytes
  // a2, dc and 9f are a quote, a backslash and 1f with the high bit added (0x22 + 0x80 = 0xa2), so
  // a scan that drops that bit would stop at them wrongly.
  const struct {
    std::string in;   // as written in the string
    std::string out;  // as decoded; empty when the parse must fail
  } specials[] = {
      {"\\\"", "\""}, {"\\\\", "\\"}, {"\"", ""}, {"\x01", ""}, {"\x1f", ""}, {"\x7f", "\x7f"},
      {"\x80", "\x80"}, {"\xa2", "\xa2"}, {"\xdc", "\xdc"}, {"\x9f", "\x9f"}, {"\xff", "\xff"},
  };
  // Sizes 0 to 20 with every position in them give 231 layouts, which put the byte before, on and
  // after the 8- and 16-byte marks of a run.
  for (size_t size = 0; size <= 20; ++size) {
    for (size_t at = 0; at <= size; ++at) {
      for (const auto& special : specials) {
        const std::string before(at, 'a'), after(size - at, 'b');
        JSONDocument doc;
        Parse(&doc, "[\"" + before + special.in + after + "\"]");
        std::string value;
        const bool ok = !doc.HasParseError() && doc.GetString("[]", &value);
        if (special.out.empty()) {
          EXPECT_FALSE(ok) << size << " " << at;
        } else {
          EXPECT_TRUE(ok) << size << " " << at;
          EXPECT_EQ(value, before + special.out + after) << size << " " << at;
        }
      }
    }
  }
}

TEST(JSONParser, NestingDepthIsBounded) {
  const size_t limit = JSONParser::kMaxDepth;
  {
    JSONDocument doc;
    Parse(&doc, std::string(limit, '[') + std::string(limit, ']'));
    EXPECT_FALSE(doc.HasParseError());
  }
  {
    JSONDocument doc;
    Parse(&doc, std::string(limit + 1, '[') + std::string(limit + 1, ']'));
    EXPECT_TRUE(doc.HasParseError());
  }
  {
    std::string objects;
    // The loop includes i == limit, so it opens limit + 1 objects; nested objects have to be
    // bounded just as arrays are.
    for (size_t i = 0; i <= limit; ++i) objects += "{\"a\":";
    JSONDocument doc;
    Parse(&doc, objects + "1" + std::string(limit + 1, '}'));
    EXPECT_TRUE(doc.HasParseError());
  }
  {
    // A million opening brackets fail at the limit, without a deep stack.
    JSONDocument doc;
    Parse(&doc, std::string(1000000, '['));
    EXPECT_TRUE(doc.HasParseError());
  }
}

TEST(JSONDocument, QueryTable) {
  // The text holds repeated, empty and bracketed keys. The first of two equal keys wins, an empty
  // segment names the empty key in an object but the first element in an array, and b] cannot be
  // reached, because a segment ends at the first closing bracket.
  const char* kAnswer =
      "{\"asset_id\":\"A1\",\"size\":1234,\"ratio\":3.0,\"big\":1e3,\"shared\":true,\"hidden\":false,"
      "\"nothing\":null,\"items\":[\"x\",\"y\",7],\"parcel\":{\"invitations\":[{\"id\":\"I1\"}]},"
      "\"a\":1,\"a\":2,\"\":{\"k\":\"empty key\"},\"b]\":\"bracket\",\"deep\":[[[\"z\"]]]}";
  JSONDocument doc;
  Parse(&doc, kAnswer);
  ASSERT_FALSE(doc.HasParseError());

  enum Kind { kString, kInt, kBool };
  const struct {
    const char* path;
    Kind kind;
    bool found;
    const char* text;
    int64_t number;
  } cases[] = {
      {"[asset_id]", kString, true, "A1", 0},
      {"[size]", kInt, true, nullptr, 1234},
      {"[big]", kInt, true, nullptr, 1000},
      {"[a]", kInt, true, nullptr, 1},  // the first of two equal keys
      {"[shared]", kBool, true, nullptr, 1},
      {"[hidden]", kBool, true, nullptr, 0},
      {"[items][]", kString, true, "x", 0},  // "[]" is the first element
      {"[items][0]", kString, true, "x", 0},
      {"[items][1]", kString, true, "y", 0},
      {"[items][2]", kInt, true, nullptr, 7},
      {"[parcel][invitations][][id]", kString, true, "I1", 0},
      {"junk[asset_id]", kString, true, "A1", 0},  // text before "[" is skipped
      {"[][k]", kString, true, "empty key", 0},
      {"[deep]x", kString, false, nullptr, 0},  // no bracket left: down to "z", path not done
      // Wrong types.
      {"[ratio]", kInt, false, nullptr, 0},  // 3.0 is a Double
      {"[size]", kBool, false, nullptr, 0},
      {"[size]", kString, false, nullptr, 0},
      {"[asset_id]", kInt, false, nullptr, 0},
      {"[nothing]", kString, false, nullptr, 0},
      {"[shared]", kInt, false, nullptr, 0},
      {"[items]", kString, false, nullptr, 0},
      {"[parcel]", kString, false, nullptr, 0},
      {"", kString, false, nullptr, 0},
      // Missing paths.
      {"[missing]", kString, false, nullptr, 0},
      {"[ASSET_ID]", kString, false, nullptr, 0},
      {"[items][3]", kString, false, nullptr, 0},
      {"[items][-1]", kString, false, nullptr, 0},
      {"[items][x]", kString, false, nullptr, 0},
      {"[items][99999999999999999999999]", kString, false, nullptr, 0},
      {"[items][18446744073709551616]", kString, false, nullptr, 0},  // would wrap to 0
      {"[asset_id][x]", kString, false, nullptr, 0},
      {"[b]]", kString, false, nullptr, 0},  // segments end at the first "]"
      {"[parcel", kString, false, nullptr, 0},
  };
  for (const auto& c : cases) {
    // The outputs start with values no row expects, so a query that fails but writes anyway shows
    // up below.
    std::string text = "untouched";
    int64_t number = -99;
    uint32_t flag = 99;
    bool found = c.kind == kString ? doc.GetString(c.path, &text)
                 : c.kind == kInt  ? doc.GetInt64(c.path, &number)
                                   : doc.GetBool(c.path, &flag);
    EXPECT_EQ(found, c.found) << c.path;
    if (!c.found) {
      EXPECT_EQ(text, "untouched") << c.path;
      EXPECT_EQ(number, -99) << c.path;
      EXPECT_EQ(flag, 99u) << c.path;
    } else if (c.kind == kString) {
      EXPECT_EQ(text, c.text) << c.path;
    } else if (c.kind == kInt) {
      EXPECT_EQ(number, c.number) << c.path;
    } else {
      EXPECT_EQ(flag, static_cast<uint32_t>(c.number)) << c.path;
    }
  }

  EXPECT_EQ(doc.GetArraySize("[items]"), 3u);
  EXPECT_EQ(doc.GetArraySize("[parcel][invitations]"), 1u);
  // Zero also answers for an object and for a missing path, so the size alone does not tell an
  // empty array from no array.
  EXPECT_EQ(doc.GetArraySize("[parcel]"), 0u);
  EXPECT_EQ(doc.GetArraySize("[missing]"), 0u);
  EXPECT_EQ(doc.GetArraySize(""), 0u);
}

TEST(JSONDocument, ArraySizeCountsUnsetElements) {
  JSONDocument doc;
  // The gap between the commas is an element too, so the number 2 keeps index 2, and GetInt64 on
  // the gap fails.
  Parse(&doc, "[1,,2]");
  EXPECT_EQ(doc.GetArraySize(""), 3u);
  int64_t value = 0;
  EXPECT_FALSE(doc.GetInt64("[1]", &value));
  EXPECT_TRUE(doc.GetInt64("[2]", &value));
  EXPECT_EQ(value, 2);
}

TEST(JSONDocument, ObjectMembers) {
  JSONDocument doc;
  Parse(&doc,
        "{\"update\":{\"b\":\"2\",\"a\":\"1\",\"n\":5,\"d\":2.5,\"t\":true,\"o\":{},\"s\":\"new\"},"
        "\"empty\":{},\"list\":[]}");
  // The maps are filled beforehand to show that results are merged: s is overwritten, keep and z
  // survive. Only strings and integers are taken, so d, t and o are passed over without making the
  // call fail.
  std::map<std::string, std::string> strings = {{"s", "old"}, {"keep", "me"}};
  std::map<std::string, int64_t> integers = {{"z", 9}};
  EXPECT_TRUE(doc.GetObjectMembers("[update]", &strings, &integers));
  EXPECT_EQ(strings, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"keep", "me"}, {"s", "new"}}));
  EXPECT_EQ(integers, (std::map<std::string, int64_t>{{"n", 5}, {"z", 9}}));

  std::map<std::string, std::string> none;
  std::map<std::string, int64_t> no_ints;
  // An empty object succeeds with nothing to add, while an array or a missing path returns false.
  EXPECT_TRUE(doc.GetObjectMembers("[empty]", &none, &no_ints));
  EXPECT_FALSE(doc.GetObjectMembers("[list]", &none, &no_ints));
  EXPECT_FALSE(doc.GetObjectMembers("[missing]", &none, &no_ints));
  EXPECT_TRUE(none.empty() && no_ints.empty());

  // The empty path is the root.
  EXPECT_TRUE(doc.GetObjectMembers("", &none, &no_ints));
  EXPECT_TRUE(none.empty() && no_ints.empty());
  JSONDocument flat;
  Parse(&flat, "{\"k\":\"v\",\"i\":-3}");
  EXPECT_TRUE(flat.GetObjectMembers("", &none, &no_ints));
  EXPECT_EQ(none, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(no_ints, (std::map<std::string, int64_t>{{"i", -3}}));
}

// The arena starts small and grows while the tree is built: members, array
// elements and strings that land across many blocks, and strings longer than
// any block before them, must all read back whole.
TEST(JSONDocument, LargeTreeAcrossArenaBlocks) {
  std::string text = "{";
  std::map<std::string, std::string> strings;
  for (int i = 0; i < 20000; ++i) {
    const std::string key = "member_" + std::to_string(i);
    // Lengths run from 0 to 96 and letters through the alphabet, so neighbours differ and a string
    // read from the wrong place is noticed; empty strings occur as well.
    std::string value(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26));
    text += "\"" + key + "\":\"" + value + "\",";
    strings[key] = value;
  }
  // Long strings, raw and escaped, each larger than the blocks so far.
  std::string raw, escaped_text, escaped_value;
  for (size_t size = 100; size <= 3000000; size *= 7) {
    const std::string key = "long_" + std::to_string(size);
    raw.assign(size, 'r');
    text += "\"" + key + "\":\"" + raw + "\",";
    strings[key] = raw;
    escaped_text.clear();
    escaped_value.clear();
    // Each round writes 10 characters of text that decode to 5 bytes, so for size 100 its 12
    // rounds make 120 characters and a value of 60 bytes.
    for (size_t i = 0; i < size / 8; ++i) {
      escaped_text += "ab\\n\\u00e9";
      escaped_value += "ab\n\xc3\xa9";
    }
    text += "\"esc_" + std::to_string(size) + "\":\"" + escaped_text + "\",";
    strings["esc_" + std::to_string(size)] = escaped_value;
  }
  // Each member so far ended in a comma, and an object cannot close after one, so the array comes
  // last.
  text += "\"numbers\":[";
  for (int i = 0; i < 50000; ++i) text += (i ? "," : "") + std::to_string(i * 3);
  text += "]}";

  JSONDocument doc;
  Parse(&doc, text);
  ASSERT_FALSE(doc.HasParseError());
  std::map<std::string, std::string> members;
  std::map<std::string, int64_t> ints;
  ASSERT_TRUE(doc.GetObjectMembers("", &members, &ints));
  EXPECT_EQ(members, strings);
  EXPECT_TRUE(ints.empty());
  ASSERT_EQ(doc.GetArraySize("[numbers]"), 50000u);
  int64_t n = 0;
  for (int i : {0, 1, 4095, 4096, 31337, 49999}) {
    ASSERT_TRUE(doc.GetInt64("[numbers][" + std::to_string(i) + "]", &n));
    EXPECT_EQ(n, i * 3);
  }
}

TEST(JSONDocument, Lifecycle) {
  JSONDocument doc;
  std::string text;
  EXPECT_FALSE(doc.HasParseError());  // empty
  EXPECT_FALSE(doc.GetString("", &text));
  EXPECT_EQ(doc.GetArraySize(""), 0u);

  // A failed parse still answers on the tree built before the failure.
  Parse(&doc, "{\"a\":\"kept\",\"b\":[1,2],\"c\":tru}");
  EXPECT_TRUE(doc.HasParseError());
  EXPECT_TRUE(doc.GetString("[a]", &text));
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(doc.GetArraySize("[b]"), 2u);

  // Parse replaces; the text is needed only during the call.
  {
    std::string temporary = "{\"a\":\"second\"}";
    doc.Parse(temporary.data(), temporary.size());
    // Overwriting the source makes a string that still pointed into it read as a row of x.
    temporary.assign(temporary.size(), 'x');
  }
  EXPECT_FALSE(doc.HasParseError());
  EXPECT_TRUE(doc.GetString("[a]", &text));
  EXPECT_EQ(text, "second");
  EXPECT_EQ(doc.GetArraySize("[b]"), 0u);

  doc.Reset();
  EXPECT_FALSE(doc.HasParseError());
  EXPECT_FALSE(doc.GetString("[a]", &text));

  // A null pointer is accepted with a length of 0 and acts like an empty text: no error, and no
  // string at the root.
  doc.Parse(nullptr, 0);
  EXPECT_FALSE(doc.HasParseError());
  EXPECT_FALSE(doc.GetString("", &text));
}

}  // namespace
