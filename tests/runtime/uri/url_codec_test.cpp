/*
 * Checks the percent encoders, the decoder and the URL splitter against tables of exact results.
 * Encoders and decoder share one calling pattern: the length argument goes in as the buffer's
 * capacity and comes back as the count of bytes the result needs, which is why the Encode and
 * Decode helpers call twice, first to measure and then to fill. A random round trip then ties the
 * two value encoders to the decoder. SplitUrl allocates nothing for its caller here: it reports
 * pointers into the text, so the text must outlive the parts.
 */
#include "runtime/uri/UrlCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>

namespace {

using Encoder = UrlCodecStatus (*)(const char*, uint64_t, char*, uint64_t*);

// Measures, then encodes into a buffer of exactly that size.
std::string Encode(Encoder encode, std::string_view in) {
  uint64_t needed = 0;
  // The status is ignored, because measuring a non-empty result answers kUrlCodecBufferTooSmall by
  // design.
  encode(in.data(), in.size(), nullptr, &needed);
  std::string out(needed, '\0');
  uint64_t length = out.size();
  // The buffer has no spare byte, so kUrlCodecDone also shows that the encoder asks for no room
  // for a terminator.
  EXPECT_EQ(encode(in.data(), in.size(), out.data(), &length), kUrlCodecDone);
  EXPECT_EQ(length, needed);
  return out;
}

// Malformed input is allowed here: the status goes to the caller, and the text returned is what
// was decoded before the bad escape.
std::string Decode(std::string_view in, UrlCodecStatus* status) {
  uint64_t needed = 0;
  UrlDecode(in.data(), in.size(), nullptr, &needed);
  std::string out(needed, '\0');
  uint64_t length = out.size();
  *status = UrlDecode(in.data(), in.size(), out.data(), &length);
  // The second call reports the length that counts, so the text is cut to that.
  out.resize(length);
  return out;
}

TEST(UrlCodec, EscapeTables) {
  const struct {
    const UrlEscapeTable* table;
    std::string_view printable_escaped;
  } tables[] = {
      {&kUrlEscapeTable, " \"#%+<>\\^`{}~"},
      {&kQueryValueEscapeTable, " \"#$%&/:;<=>?@\\^`{}~|"},
      {&kPathSegmentEscapeTable, " \"#%/<>?[\\]^`{|}"},
  };
  for (const auto& t : tables) {
    for (int b = 0; b < 256; ++b) {
      // Control bytes, 0x7F and everything above are escaped by all three tables, so the strings
      // list just the printable ones. The plus sign is missing from the query value list and is
      // therefore kept.
      const bool expected = b < 0x20 || b >= 0x7F ||
                            t.printable_escaped.find(static_cast<char>(b)) != std::string_view::npos;
      EXPECT_EQ(t.table->Escapes(static_cast<uint8_t>(b)), expected)
          << "byte " << b << " table " << t.printable_escaped;
    }
  }
}

// The value and segment encoders escape each percent sign, so %41 becomes %2541 and decodes back
// to the same text. UrlEncodeUrl takes text that may be encoded already: it passes %41 and escapes
// a percent sign just where two hex digits do not follow. In %4 %zz% all three signs are broken
// and become %25.
TEST(UrlCodec, EncodeTable) {
  const struct {
    const char* name;
    Encoder encode;
    std::string in;
    std::string out;
  } cases[] = {
      {"query: delimiters", UrlEncodeQueryValue, "a=b&c", "a%3Db%26c"},
      {"query: plus kept", UrlEncodeQueryValue, "a+b", "a+b"},
      {"query: high byte", UrlEncodeQueryValue, "\xE9", "%E9"},
      {"query: trailing percent", UrlEncodeQueryValue, "100%", "100%25"},
      {"query: escape-like text is escaped", UrlEncodeQueryValue, "%41", "%2541"},
      {"query: file name", UrlEncodeQueryValue, "a%41.txt", "a%2541.txt"},
      {"query: url value", UrlEncodeQueryValue, "http://h/x", "http%3A%2F%2Fh%2Fx"},
      {"query: nul and tilde", UrlEncodeQueryValue, std::string("\0~", 2), "%00%7E"},
      {"query: empty", UrlEncodeQueryValue, "", ""},
      {"url: blank", UrlEncodeUrl, "/a b?c=d", "/a%20b?c=d"},
      {"url: escape passes", UrlEncodeUrl, "%41%2f", "%41%2f"},
      {"url: broken escapes", UrlEncodeUrl, "%4 %zz%", "%254%20%25zz%25"},
      {"url: plus and tilde", UrlEncodeUrl, "+~", "%2B%7E"},
      {"segment: kept", UrlEncodePathSegment, "urn:aaid:sc:US:1-2@x~y!$&'()*+,;=._",
       "urn:aaid:sc:US:1-2@x~y!$&'()*+,;=._"},
      {"segment: delimiters", UrlEncodePathSegment, "a/b?c#d[e]", "a%2Fb%3Fc%23d%5Be%5D"},
      {"segment: percent always", UrlEncodePathSegment, "%41%", "%2541%25"},
      {"segment: blank, controls, high bytes", UrlEncodePathSegment, std::string("a b\0\x7f\xC3\xA9", 7),
       "a%20b%00%7F%C3%A9"},
      {"segment: the rest", UrlEncodePathSegment, "\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"segment: dots stay", UrlEncodePathSegment, "..", ".."},
      {"url: unchanged url", UrlEncodeUrl, "https://u@h:1/p;x?q=[1]&r=|", "https://u@h:1/p;x?q=[1]&r=|"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.encode, c.in), c.out) << c.name;

  // The table form itself lets existing escapes through, whatever the table.
  char out[8];
  uint64_t length = sizeof out;
  // UrlEncodeQueryValue turns the same input into %2541 with the same table, so the two functions
  // are not interchangeable.
  ASSERT_EQ(UrlEncodeWithTable("%41", 3, out, &length, kQueryValueEscapeTable), kUrlCodecDone);
  EXPECT_EQ(std::string(out, length), "%41");
}

TEST(UrlCodec, EncodeCountsWhatDoesNotFit) {
  // The x bytes show how far the encoder wrote.
  char out[4] = {'x', 'x', 'x', 'x'};
  uint64_t length = 2;
  // A blank needs the three bytes %20 and the capacity is 2. The first two are stored, the third
  // is counted but not written, and so the output may end in the middle of an escape.
  EXPECT_EQ(UrlEncodeQueryValue(" ", 1, out, &length), kUrlCodecBufferTooSmall);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(std::string(out, 4), "%2xx");

  length = 100;  // ignored without an output
  EXPECT_EQ(UrlEncodeUrl("a b", 3, nullptr, &length), kUrlCodecBufferTooSmall);
  EXPECT_EQ(length, 5u);
  length = 100;
  // Nothing is needed for empty input, so even a null output counts as done.
  EXPECT_EQ(UrlEncodeUrl("", 0, nullptr, &length), kUrlCodecDone);
  EXPECT_EQ(length, 0u);
}

// Hex digits may have either case, a plus sign stays a plus sign and %00 gives a real NUL byte. A
// bad escape stops decoding, but the bytes before it remain: a%41% yields aA.
TEST(UrlCodec, DecodeTable) {
  const struct {
    std::string in;
    UrlCodecStatus status;
    std::string out;
  } cases[] = {
      {"%41%62", kUrlCodecDone, "Ab"},
      {"%e9%C3", kUrlCodecDone, "\xE9\xC3"},
      {"a+b", kUrlCodecDone, "a+b"},
      {"a%00b", kUrlCodecDone, std::string("a\0b", 3)},
      {"", kUrlCodecDone, ""},
      {"%4", kUrlCodecMalformedEscape, ""},
      {"%zz", kUrlCodecMalformedEscape, ""},
      {"ab%4", kUrlCodecMalformedEscape, "ab"},
      {"a%41%", kUrlCodecMalformedEscape, "aA"},
  };
  for (const auto& c : cases) {
    UrlCodecStatus status;
    EXPECT_EQ(Decode(c.in, &status), c.out) << c.in;
    EXPECT_EQ(status, c.status) << c.in;
  }

  char out[2];
  uint64_t length = sizeof out;
  // Three bytes are decoded and two fit: the count still reaches 3, so the caller learns the size
  // to allocate.
  EXPECT_EQ(UrlDecode("%41%42%43", 9, out, &length), kUrlCodecBufferTooSmall);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(std::string(out, 2), "AB");
}

TEST(UrlCodec, DecodeAlloc) {
  // An empty input gives no value, just like a malformed one. Unlike UrlDecode, this form does not
  // hand out the part decoded before the bad escape.
  EXPECT_FALSE(UrlDecodeAlloc("", 0));
  EXPECT_FALSE(UrlDecodeAlloc(nullptr, 0));
  EXPECT_FALSE(UrlDecodeAlloc("ab%4", 4));

  const UrlDecodedValue v = UrlDecodeAlloc("a%00b%41", 8);
  ASSERT_TRUE(v);
  EXPECT_EQ(v.view(), std::string_view("a\0bA", 4));
  // Two zero bytes follow the four of the value and are not part of the view.
  EXPECT_EQ(v.bytes[4], '\0');
  EXPECT_EQ(v.bytes[5], '\0');
}

// Any bytes survive a query-value or path-segment encode and decode, and
// the encoded form holds no byte the table escapes except in a well-formed
// escape.
TEST(UrlCodec, ValueRoundTripOverRandomBytes) {
  const struct {
    Encoder encode;
    const UrlEscapeTable* table;
  } kEncoders[] = {{UrlEncodeQueryValue, &kQueryValueEscapeTable}, {UrlEncodePathSegment, &kPathSegmentEscapeTable}};
  for (const auto& e : kEncoders) {
    // Seeded anew for each encoder, so both see the same inputs and a failing case number can be
    // reproduced.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> size(0, 48);
    std::uniform_int_distribution<int> pick(0, 3);
    std::uniform_int_distribution<int> any(0, 255);
    const std::string_view tricky = "%%%4141zZ+&=";
    for (int n = 0; n < 4000; ++n) {
      std::string in(size(rng), '\0');
      for (char& ch : in) {
        // About one byte in four comes from the tricky set, which is rich in percent signs and hex
        // digits. Evenly spread bytes would seldom form something that looks like an escape.
        ch = pick(rng) == 0 ? tricky[any(rng) % tricky.size()] : static_cast<char>(any(rng));
      }
      const std::string encoded = Encode(e.encode, in);
      for (size_t i = 0; i < encoded.size(); ++i) {
        const auto b = static_cast<uint8_t>(encoded[i]);
        if (b != '%') {
          ASSERT_FALSE(e.table->Escapes(b)) << "case " << n;
          continue;
        }
        // Both digits must exist before they are read below.
        ASSERT_LE(i + 2, encoded.size() - 1) << "case " << n;
        ASSERT_TRUE(std::isxdigit(static_cast<uint8_t>(encoded[i + 1])) &&
                    std::isxdigit(static_cast<uint8_t>(encoded[i + 2])))
            << "case " << n;
        // Skips the two digits; the loop's own step skips the percent sign.
        i += 2;
      }
      UrlCodecStatus status;
      ASSERT_EQ(Decode(encoded, &status), in) << "case " << n;
      ASSERT_EQ(status, kUrlCodecDone);
    }
  }
}

// A part as text, checking it is null exactly when empty and lies inside the
// caller's text.
std::string_view Part(const char* text, const char* p, int32_t n) {
  EXPECT_EQ(p == nullptr, n <= 0) << text;
  // A null part has no place in the text, so it leaves before the range check.
  if (p == nullptr) return {};
  EXPECT_TRUE(p >= text && p + n <= text + std::strlen(text)) << text;
  return std::string_view(p, n);
}

TEST(UrlCodec, SplitUrlTable) {
  const struct {
    const char* text;
    uint32_t code;
    std::string_view scheme, user, password, host;
    uint32_t port;
    std::string_view path, query, fragment;
    // Set to 1 when the host stood in brackets, written plainly or as %5B and %5d. The brackets
    // are not part of the host.
    uint32_t literal;
  } cases[] = {
      {"https://us:pw@Host:81/a/b?x=1#top", 2, "https", "us", "pw", "Host", 81, "/a/b", "?x=1", "#top", 0},
      {"http://h", 1, "http", "", "", "h", 80, "", "", "", 0},
      {"HTTPS://h/", 2, "HTTPS", "", "", "h", 443, "/", "", "", 0},
      {"ftp://h:/p", 3, "ftp", "", "", "h", 21, "/p", "", "", 0},
      {"http:x", 5, "", "", "", "", 0, "x", "", "", 0},
      {"mailto:a@b?s", 0, "mailto", "", "", "", 0, "a@b", "?s", "", 0},
      {"javascript:f(1)", 7, "javascript", "", "", "", 0, "f(1)", "", "", 0},
      {"a/b:c", 5, "", "", "", "", 0, "a/b:c", "", "", 0},
      {"//h/p", 5, "", "", "", "h", 0, "/p", "", "", 0},
      {"x:///p", 0, "x", "", "", "", 0, "/p", "", "", 0},
      {"http://[::1]:81/p", 1, "http", "", "", "::1", 81, "/p", "", "", 1},
      {"http://%5B::1%5d/p", 1, "http", "", "", "::1", 80, "/p", "", "", 1},
      // The authority ends at "?" and "#" as well as at "/".
      {"https://evil.example?.trusted.example/", 2, "https", "", "", "evil.example", 443, "",
       "?.trusted.example/", "", 0},
      {"https://evil.example#.trusted.example/", 2, "https", "", "", "evil.example", 443, "", "",
       "#.trusted.example/", 0},
      // User information ends at the last "@".
      {"https://a@b@c/", 2, "https", "a@b", "", "c", 443, "/", "", "", 0},
      {"https://u:p@ss@h/", 2, "https", "u", "p@ss", "h", 443, "/", "", "", 0},
      {"file:///c|/dir/f", 4, "file", "", "", "", 0, "/c|/dir/f", "", "", 0},
      {"file://c|/dir/f", 4, "file", "", "", "", 0, "/c|/dir/f", "", "", 0},
      {"file://localhost/dir?q", 4, "file", "", "", "", 0, "/dir", "?q", "", 0},
      {"file://server/share", 4, "file", "", "", "", 0, "//server/share", "", "", 0},
      {"file://///server/share", 4, "file", "", "", "", 0, "//server/share", "", "", 0},
      {"file:/x", 4, "file", "", "", "", 0, "/x", "", "", 0},
  };
  for (const auto& c : cases) {
    // Not initialised, so SplitUrl itself has to set the fields checked below, also for parts that
    // are absent.
    UrlParts p;
    ASSERT_EQ(SplitUrl(c.text, &p), kSplitUrlOk) << c.text;
    EXPECT_EQ(p.scheme_code, c.code) << c.text;
    EXPECT_EQ(Part(c.text, p.scheme, p.scheme_length), c.scheme) << c.text;
    EXPECT_EQ(Part(c.text, p.user, p.user_length), c.user) << c.text;
    EXPECT_EQ(Part(c.text, p.password, p.password_length), c.password) << c.text;
    EXPECT_EQ(Part(c.text, p.host, p.host_length), c.host) << c.text;
    EXPECT_EQ(p.port, c.port) << c.text;
    EXPECT_EQ(Part(c.text, p.path, p.path_length), c.path) << c.text;
    EXPECT_EQ(Part(c.text, p.query, p.query_length), c.query) << c.text;
    EXPECT_EQ(Part(c.text, p.fragment, p.fragment_length), c.fragment) << c.text;
    EXPECT_EQ(p.address_literal, c.literal) << c.text;
  }
}

TEST(UrlCodec, SplitUrlMalformed) {
  const char* cases[] = {
      "http://h:99999/", "http://h:8a/",  "http:///p",      "//",      "http://[::1/p",
      "http://[::1]x:80/", "http://%5B::1/", "file://", "file:",
  };
  for (const char* text : cases) {
    UrlParts p;
    EXPECT_EQ(SplitUrl(text, &p), kSplitUrlMalformed) << text;
  }
}

TEST(UrlCodec, SplitUrlArgumentsAndEmptyText) {
  UrlParts p;
  EXPECT_EQ(SplitUrl(nullptr, &p), kSplitUrlNullArgument);
  EXPECT_EQ(SplitUrl("http://h", nullptr), kSplitUrlNullArgument);

  const char* empty = "";
  // Filled with a pattern so that a field SplitUrl leaves alone cannot pass as zero by chance.
  std::memset(&p, 0xAB, sizeof p);
  ASSERT_EQ(SplitUrl(empty, &p), kSplitUrlOk);
  EXPECT_EQ(p.scheme_code, kUrlSchemeNone);
  // For empty text the path points at the text with length 0. That breaks the rule that Part
  // checks, so the fields are compared directly.
  EXPECT_EQ(p.path, empty);
  EXPECT_EQ(p.path_length, 0);
  EXPECT_EQ(p.host, nullptr);
  EXPECT_EQ(p.port, 0u);
}

}  // namespace
