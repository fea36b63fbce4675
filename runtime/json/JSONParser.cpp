#include "runtime/json/JSONParser.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace {

// isspace in the C locale.
inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a raw run inside a string: the closing quote, a backslash
// and the control bytes, which are refused.
struct StringStops {
  bool stop[256] = {};
  constexpr StringStops() {
    for (int i = 0; i < 0x20; ++i) stop[i] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStringStops;

// Value of a hexadecimal digit of either case, -1 for any other byte.
struct HexDigits {
  int8_t value[256] = {};
  constexpr HexDigits() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; ++i) value['a' + i] = value['A' + i] = static_cast<int8_t>(10 + i);
  }
};
constexpr HexDigits kHexDigits;

// The arena's first block. The tree of a typical answer takes a few times
// the text's size, so a small answer needs this one allocation; a large one
// grows the arena geometrically from here, and its fixed cost stays small
// however long the text (a long string takes one block of its own size, not
// a multiple of the whole text).
size_t FirstArenaBlock(size_t length) {
  constexpr size_t kMin = 1024;
  constexpr size_t kMax = size_t{64} << 10;
  return std::clamp(length > kMax / 4 ? kMax : length * 4, kMin, kMax);
}

// Decimal exponent of the leading significant digit (1 for "5", 0 for "0.5",
// -1 for "0.05"), used only to tell overflow from underflow.
long LeadingOrder(const char* int_begin, const char* int_end, const char* frac_begin,
                  const char* frac_end) {
  const char* p = int_begin;
  while (p != int_end && *p == '0') ++p;
  if (p != int_end) return static_cast<long>(int_end - p);
  long order = 0;
  for (p = frac_begin; p != frac_end && *p == '0'; ++p) --order;
  return p == frac_end ? std::numeric_limits<long>::min() : order;  // all zeros
}

// Signed decimal exponent, saturated well beyond any double's range.
long ExponentValue(const char* begin, const char* end, bool negative) {
  constexpr long kCap = 1L << 40;
  long value = 0;
  for (const char* p = begin; p != end && value < kCap; ++p) value = value * 10 + (*p - '0');
  return negative ? -value : value;
}

}  // namespace

JSONParser::JSONParser(const char* text, size_t length)
    : text_(text), length_(text == nullptr ? 0 : length), arena_(FirstArenaBlock(length_)), root_() {}

bool JSONParser::Parse() {
  position_ = 0;
  depth_ = 0;
  root_ = JSONValue::Make(&arena_);
  ok_ = ParseValue(root_.get());
  text_ = nullptr;  // the caller's bytes may go away now
  return ok_;
}

void JSONParser::SkipSpace() {
  while (position_ < length_ && IsSpace(text_[position_])) ++position_;
}

bool JSONParser::ParseValue(JSONValue* node) {
  SkipSpace();
  if (position_ >= length_) return true;  // nothing there: the node stays Unset
  switch (text_[position_]) {
    case '"':
      return ParseString(node->MakeString(&arena_));
    case '-':
    case '.':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return ParseNumber(node);
    case '{':
    case '[': {
      if (depth_ >= kMaxDepth) return false;
      ++depth_;
      bool ok = text_[position_] == '{' ? ParseObject(node) : ParseArray(node);
      --depth_;
      return ok;
    }
    case 't':
      if (!ParseWord("true", 4)) return false;
      node->SetBool(true);
      return true;
    case 'f':
      if (!ParseWord("false", 5)) return false;
      node->SetBool(false);
      return true;
    case 'n':
      if (!ParseWord("null", 4)) return false;
      node->SetNull();
      return true;
    default:
      return true;  // not a value: Unset, and the byte is left for the caller
  }
}

bool JSONParser::ParseWord(const char* word, size_t size) {
  if (length_ - position_ < size || std::memcmp(text_ + position_, word, size) != 0) return false;
  position_ += size;
  return true;
}

bool JSONParser::ParseObject(JSONValue* node) {
  JSONValue::ObjectMap* members = node->MakeObject(&arena_);
  ++position_;  // '{'
  SkipSpace();
  if (position_ < length_ && text_[position_] == '}') {
    ++position_;
    return true;
  }
  for (;;) {
    SkipSpace();
    if (position_ >= length_ || text_[position_] != '"') return false;
    std::pmr::string key(&arena_);
    if (!ParseString(&key)) return false;
    SkipSpace();
    if (position_ >= length_ || text_[position_] != ':') return false;
    ++position_;
    JSONValue::Ptr child = JSONValue::Make(&arena_);
    if (!ParseValue(child.get())) return false;
    // The first of two equal keys wins.
    auto it = members->lower_bound(key);
    if (it == members->end() || members->key_comp()(key, it->first)) {
      members->emplace_hint(it, std::move(key), std::move(child));
    }
    SkipSpace();
    if (position_ < length_ && text_[position_] == ',') {
      ++position_;
      continue;
    }
    if (position_ < length_ && text_[position_] == '}') {
      ++position_;
      return true;
    }
    return false;
  }
}

bool JSONParser::ParseArray(JSONValue* node) {
  JSONValue::ArrayVector* elements = node->MakeArray(&arena_);
  ++position_;  // '['
  SkipSpace();
  if (position_ < length_ && text_[position_] == ']') {
    ++position_;
    return true;
  }
  for (;;) {
    if (position_ >= length_) return false;
    JSONValue::Ptr child = JSONValue::Make(&arena_);
    if (!ParseValue(child.get())) return false;
    elements->push_back(std::move(child));
    SkipSpace();
    if (position_ < length_ && text_[position_] == ',') {
      ++position_;
      continue;
    }
    if (position_ < length_ && text_[position_] == ']') {
      ++position_;
      return true;
    }
    return false;
  }
}

bool JSONParser::ParseString(std::pmr::string* out) {
  ++position_;  // opening quote
  size_t run = position_;
  for (;;) {
    SkipRawRun();
    if (position_ >= length_) return false;  // unterminated
    const char c = text_[position_];
    if (c != '"' && c != '\\') return false;  // a raw control byte
    out->append(text_ + run, position_ - run);
    ++position_;
    if (c == '"') return true;
    if (!ParseEscape(out)) return false;
    run = position_;
  }
}

void JSONParser::SkipRawRun() {
  // Escapes often follow each other: the first byte decides that cheaply.
  if (position_ < length_ && kStringStops.stop[static_cast<unsigned char>(text_[position_])]) return;
  // Then eight bytes at a time while they lie inside the text. The lowest
  // byte flagged as a quote, a backslash or below 0x20 is exact (a false flag
  // can only stand above a true one), and the byte loop then stops on it.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  while (length_ - position_ >= 8) {
    uint64_t w;
    std::memcpy(&w, text_ + position_, 8);
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t backslash = w ^ (kOnes * '\\');
    const uint64_t flags =
        (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w)) & kHighs;
    if (flags != 0) {
      position_ += static_cast<size_t>(__builtin_ctzll(flags)) / 8;
      return;
    }
    position_ += 8;
  }
  while (position_ < length_ && !kStringStops.stop[static_cast<unsigned char>(text_[position_])]) ++position_;
}

bool JSONParser::ReadHex4(size_t at, uint32_t* value) const {
  if (at > length_ || length_ - at < 4) return false;
  uint32_t v = 0;
  int bad = 0;  // negative once any byte is not a digit
  for (size_t i = 0; i < 4; ++i) {
    const int digit = kHexDigits.value[static_cast<unsigned char>(text_[at + i])];
    bad |= digit;
    v = (v << 4) | static_cast<uint32_t>(digit & 0xF);
  }
  if (bad < 0) return false;
  *value = v;
  return true;
}

bool JSONParser::ParseEscape(std::pmr::string* out) {
  if (position_ >= length_) return false;
  const char c = text_[position_++];
  switch (c) {
    case '"':
    case '/':
    case '\\':
      out->push_back(c);
      return true;
    case 'b': out->push_back('\b'); return true;
    case 'f': out->push_back('\f'); return true;
    case 'n': out->push_back('\n'); return true;
    case 'r': out->push_back('\r'); return true;
    case 't': out->push_back('\t'); return true;
    case 'u': {
      uint32_t v;
      if (!ReadHex4(position_, &v)) return false;
      position_ += 4;
      if (v >= 0xD800 && v <= 0xDBFF) {
        // A high surrogate counts only together with the low one escaped
        // right after it; alone, it is U+FFFD and what follows is read anew.
        uint32_t low;
        if (length_ - position_ >= 6 && text_[position_] == '\\' && text_[position_ + 1] == 'u' &&
            ReadHex4(position_ + 2, &low) && low >= 0xDC00 && low <= 0xDFFF) {
          position_ += 6;
          v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
        } else {
          v = 0xFFFD;
        }
      } else if (v >= 0xDC00 && v <= 0xDFFF) {
        v = 0xFFFD;
      }
      AppendCodePoint(v, out);
      return true;
    }
    default:
      return false;
  }
}

void JSONParser::AppendCodePoint(uint32_t v, std::pmr::string* out) {
  if (v == 0) return;  // \u0000 adds nothing, so no text ever holds a NUL from an escape
  char bytes[4];
  size_t n;
  if (v < 0x80) {
    bytes[0] = static_cast<char>(v);
    n = 1;
  } else if (v < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (v >> 6));
    bytes[1] = static_cast<char>(0x80 | (v & 0x3F));
    n = 2;
  } else if (v < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (v >> 12));
    bytes[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (v & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (v >> 18));
    bytes[1] = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (v & 0x3F));
    n = 4;
  }
  out->append(bytes, n);
}

bool JSONParser::ParseNumber(JSONValue* node) {
  const char* begin = text_ + position_;
  if (text_[position_] == '-') ++position_;
  const size_t int_begin = position_;
  if (position_ + 1 < length_ && text_[position_] == '0' && IsDigit(text_[position_ + 1])) {
    return false;  // leading zero
  }
  while (position_ < length_ && IsDigit(text_[position_])) ++position_;
  const size_t int_end = position_;
  if (int_end == int_begin) return false;

  bool fraction = false;
  size_t frac_begin = position_, frac_end = position_;
  if (position_ < length_ && text_[position_] == '.') {
    fraction = true;
    frac_begin = ++position_;
    while (position_ < length_ && IsDigit(text_[position_])) ++position_;
    frac_end = position_;
    if (frac_end == frac_begin) return false;
  }

  bool exponent = false, exp_negative = false;
  size_t exp_begin = position_;
  if (position_ < length_ && (text_[position_] == 'e' || text_[position_] == 'E')) {
    exponent = true;
    ++position_;
    if (position_ < length_ && (text_[position_] == '+' || text_[position_] == '-')) {
      exp_negative = text_[position_] == '-';
      ++position_;
    }
    exp_begin = position_;
    while (position_ < length_ && IsDigit(text_[position_])) ++position_;
    if (position_ == exp_begin) return false;
  }
  const char* end = text_ + position_;
  const bool negative = *begin == '-';

  if (!fraction && !exp_negative) {
    int64_t value;
    auto [ptr, ec] = std::from_chars(begin, text_ + int_end, value);
    if (ec == std::errc() && ptr == text_ + int_end) {
      bool fits = true;
      if (exponent && value != 0) {
        // Ten to the 19th already leaves the range, so a huge exponent ends here.
        long power = ExponentValue(text_ + exp_begin, end, false);
        fits = power <= 18;
        for (long i = 0; fits && i < power; ++i) fits = !__builtin_mul_overflow(value, int64_t{10}, &value);
      }
      if (fits) {
        node->SetInt64(value);
        return true;
      }
    }
    // Outside the signed 64-bit range: read as a double below.
  }

  double value;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec == std::errc::result_out_of_range) {
    long order = LeadingOrder(text_ + int_begin, text_ + int_end, text_ + frac_begin, text_ + frac_end);
    long exp = exponent ? ExponentValue(text_ + exp_begin, end, exp_negative) : 0;
    bool overflow = order != std::numeric_limits<long>::min() && order + exp > 0;
    value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) value = -value;
  } else if (ec != std::errc() || ptr != end) {
    return false;  // not reached for text that passed the checks above
  }
  node->SetDouble(value);
  return true;
}
