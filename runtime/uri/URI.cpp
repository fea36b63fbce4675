/*
 * Splits a URI reference into its parts in one pass over the bytes, with a state machine that
 * validates and normalises as it goes. The constructors end in Parse, which first settles escapes,
 * then lets the current state decide where a character goes or whether to refuse it. User
 * information, host and port are gathered in locals, because only later characters tell them
 * apart, and are joined into the authority after the loop. A refusal leaves by exception, so no
 * half-parsed URI reaches a caller.
 */
#include "runtime/uri/URI.h"

#include <array>

namespace {

// One bit per class in a uint8_t, so a character can belong to several; only bit 128 is still
// free.
enum CharClass : uint8_t {
  kUnreserved = 1,
  kEscapeChar = 2,
  kSubDelim = 4,
  kSchemeChar = 8,
  kLiteralChar = 16,
  kLetter = 32,
  kDigit = 64,
};

// The cast to uint8_t keeps the index in 0 to 255 where char is signed. Bytes in none of the
// lists, such as a space or those from 0x80 up, keep 0 and match no class.
constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  auto add = [&t](std::string_view chars, uint8_t cls) {
    for (char ch : chars) t[static_cast<uint8_t>(ch)] |= cls;
  };
  constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
  constexpr std::string_view kDigits = "0123456789";
  for (auto chars : {kUpper, kLower}) add(chars, kUnreserved | kSchemeChar | kLiteralChar | kLetter);
  add(kDigits, kUnreserved | kSchemeChar | kLiteralChar | kDigit | kEscapeChar);
  add("-.", kUnreserved | kSchemeChar | kLiteralChar);
  add("_~", kUnreserved);
  add("%abcdefABCDEF", kEscapeChar);
  add("!$&'()*+,;=", kSubDelim);
  add("+", kSchemeChar);
  add(":", kLiteralChar);
  return t;
}

constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

bool Is(char ch, uint8_t cls) { return (kClasses[static_cast<uint8_t>(ch)] & cls) != 0; }
// A "%" passes here because Parse has already checked the two digits after it. "/" is left out,
// since the states handle it themselves.
bool IsPathChar(char ch) {
  return Is(ch, kUnreserved | kEscapeChar | kSubDelim) || ch == ':' || ch == '@';
}
bool IsAuthorityChar(char ch) { return Is(ch, kUnreserved | kEscapeChar | kSubDelim) || ch == ':'; }
bool IsHostChar(char ch) {
  return Is(ch, kUnreserved | kEscapeChar | kSubDelim) || ch == '[' || ch == ']';
}
bool IsHex(char ch) { return Is(ch, kEscapeChar) && ch != '%'; }
// Only for characters IsHex accepts. Setting bit 0x20 folds upper case onto lower: 'F' becomes
// 'f', giving 15.
int HexValue(char ch) {
  if (ch <= '9') return ch - '0';
  return (ch | 0x20) - 'a' + 10;
}
char AsciiUpper(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; }
void AsciiLower(std::string* s) {
  for (char& ch : *s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
}

[[noreturn]] void Refuse(std::string_view text, char ch, size_t position) {
  std::string message;
  message.reserve(text.size() + 64);
  message.append("URI ").append(text).append(" contains an illegal character '");
  message.push_back(ch);
  message.append("' (position ").append(std::to_string(position)).append(")");
  throw IllegalURIReference(std::move(message));
}

// Drops the output's last "/" and all after it (the whole output without "/").
void PopSegment(std::string* out) {
  const size_t slash = out->rfind('/');
  out->resize(slash == std::string::npos ? 0 : slash);
}

// Each round shortens `in` from the front, so the loop ends. For "/a/b/../c" the segments "/a" and
// "/b" go out, "/../" drops "/b" and leaves "/c", and the result is "/a/c". At the root ".." finds
// an empty output and removes nothing.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto starts = [&in](std::string_view prefix) { return in.substr(0, prefix.size()) == prefix; };
  while (!in.empty()) {
    if (starts("../")) {
      in.remove_prefix(3);
    } else if (starts("./")) {
      in.remove_prefix(2);
    } else if (starts("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (starts("/../")) {
      in.remove_prefix(3);
      PopSegment(&out);
    } else if (in == "/..") {
      in = "/";
      PopSegment(&out);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Searching from 1 skips the segment's own leading "/", so at least one byte is taken.
      const size_t next = in.find('/', 1);
      const size_t take = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, take));
      in.remove_prefix(take);
    }
  }
  return out;
}

// What the text so far can still become. "abc" may be a scheme or the first path segment until a
// later character decides; after "//" the text may be user information or a host.
enum class State {
  kStart,
  kSchemeOrSegment,
  kAfterScheme,
  kSchemeSlash,
  kLeadingSlash,
  kAuthority,
  kAddressLiteral,
  kAfterAddressLiteral,
  kHost,
  kPort,
  kPath,
  kQuery,
  kFragment,
};

}  // namespace

const std::string& URI::Component::GetValue() const {
  if (!defined_) throw IllegalURIReference("Cannot get value of unspecified URI component.");
  return value_;
}

URI::URI(const KQString& text) {
  const KQString utf8 = KQMakeUtf8String(text);
  Parse(std::string_view(utf8.getUtf8(), utf8.length()));
}

URI::URI(std::string_view utf8) { Parse(utf8); }

// Called once, on a fresh object: it relies on the parts being undefined and the kind being
// relative.
void URI::Parse(std::string_view text) {
  path_.Define();
  std::string token;
  Component authority_text, host, userinfo, port;
  std::string& path = path_.value_;
  size_t literal_start = 0;

  State state = State::kStart;
  // Defined even when nothing follows, so "a?" has an empty query while "a" has none.
  auto to_query = [&] {
    query_.Define();
    state = State::kQuery;
  };
  auto to_fragment = [&] {
    fragment_.Define();
    state = State::kFragment;
  };
  // "?" and "#" leave most states the same way.
  auto query_or_fragment = [&](char c) {
    if (c == '?') {
      to_query();
    } else {
      to_fragment();
    }
  };

  const size_t n = text.size();
  // Digits still to be upper-cased after a "%" that stays encoded. "%2f" comes out as "%2F", while
  // "%7e" becomes "~" at once.
  int upper_pending = 0;
  for (size_t i = 0; i < n; ++i) {
    // Keeps the start of an escape for the refusal message, as decoding one moves `i` past its
    // digits.
    const size_t at = i;
    char c = text[i];
    if (upper_pending > 0) {
      c = AsciiUpper(c);
      --upper_pending;
    } else if (c == '%') {
      if (n - i < 3) Refuse(text, c, i);
      if (!IsHex(text[i + 1])) Refuse(text, c, i + 1);
      if (!IsHex(text[i + 2])) Refuse(text, c, i + 2);
      const char v = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      // Only unreserved characters are decoded: an escaped "/" or "?" must not turn into a
      // delimiter.
      if (Is(v, kUnreserved)) {
        c = v;
        i += 2;
      } else {
        upper_pending = 2;
      }
    }
    const bool delimiter = c == '?' || c == '#';

    switch (state) {
      case State::kStart:
        if (c == '/') {
          state = State::kLeadingSlash;
        } else if (delimiter) {
          query_or_fragment(c);
        } else if (Is(c, kLetter)) {
          token.assign(1, c);
          state = State::kSchemeOrSegment;
        } else if (IsPathChar(c)) {
          path.push_back(c);
          state = State::kPath;
        } else {
          Refuse(text, c, at);
        }
        break;
      case State::kSchemeOrSegment:
        if (c == ':') {
          scheme_.Set(std::move(token));
          kind_ = kAbsolute;
          state = State::kAfterScheme;
        } else if (c == '/') {
          path = std::move(token);
          path.push_back('/');
          state = State::kPath;
        } else if (Is(c, kSchemeChar)) {
          token.push_back(c);
        } else if (IsPathChar(c)) {
          path = std::move(token);
          path.push_back(c);
          state = State::kPath;
        } else if (delimiter) {
          path = std::move(token);
          query_or_fragment(c);
        } else {
          Refuse(text, c, at);
        }
        break;
      case State::kAfterScheme:
        if (c == '/') {
          state = State::kSchemeSlash;
        } else if (IsPathChar(c)) {
          path.push_back(c);
          state = State::kPath;
        } else {
          Refuse(text, c, at);
        }
        break;
      case State::kSchemeSlash:
      case State::kLeadingSlash:
        // The first "/" was held back until now: a second one opens an authority, while a path
        // character makes it the start of the path.
        if (c == '/') {
          authority_text.Define();
          state = State::kAuthority;
        } else if (IsPathChar(c)) {
          path.push_back('/');
          path.push_back(c);
          state = State::kPath;
        } else {
          Refuse(text, c, at);
        }
        break;
      case State::kAuthority:
        if (c == '[') {
          authority_text.value_.push_back(c);
          literal_start = at;
          state = State::kAddressLiteral;
        } else if (IsAuthorityChar(c)) {
          // Accepts ":" too, so without user information "h:80" is gathered whole as the host and
          // `port` stays undefined; the joined authority reads the same.
          authority_text.value_.push_back(c);
        } else if (c == ']') {
          host.Set(authority_text.value_ + c);
          state = State::kHost;
        } else if (c == '@') {
          userinfo.Set(authority_text.value_);
          host.Set({});
          state = State::kHost;
        } else if (c == '/') {
          host.Set(authority_text.value_);
          path.push_back(c);
          state = State::kPath;
        } else if (delimiter) {
          host.Set(authority_text.value_);
          query_or_fragment(c);
        } else {
          Refuse(text, c, at);
        }
        break;
      case State::kAddressLiteral:
        if (c == ']') {
          authority_text.value_.push_back(c);
          host.Set(authority_text.value_);
          state = State::kAfterAddressLiteral;
        } else if (Is(c, kLiteralChar)) {
          authority_text.value_.push_back(c);
        } else {
          Refuse(text, c, at);
        }
        break;
      case State::kHost:
      case State::kAfterAddressLiteral:
      case State::kPort:
        if (state == State::kHost && IsHostChar(c)) {
          host.value_.push_back(c);
        } else if (state == State::kPort && Is(c, kDigit)) {
          port.value_.push_back(c);
        } else if (state != State::kPort && c == ':') {
          port.Set({});
          state = State::kPort;
        } else if (c == '/') {
          path.push_back(c);
          state = State::kPath;
        } else if (delimiter) {
          query_or_fragment(c);
        } else {
          Refuse(text, c, at);
        }
        break;
      case State::kPath:
        if (IsPathChar(c) || c == '/') {
          path.push_back(c);
        } else if (delimiter) {
          query_or_fragment(c);
        } else {
          Refuse(text, c, at);
        }
        break;
      case State::kQuery:
        if (IsPathChar(c) || c == '/' || c == '?') {
          query_.value_.push_back(c);
        } else if (c == '#') {
          to_fragment();
        } else {
          Refuse(text, c, at);
        }
        break;
      case State::kFragment:
        if (IsPathChar(c) || c == '/' || c == '?') {
          fragment_.value_.push_back(c);
          // Set at the first fragment character, so "x:a#" has a defined, empty fragment but stays
          // kAbsolute.
          if (kind_ == kAbsolute) kind_ = kAbsoluteWithFragment;
        } else {
          Refuse(text, c, at);
        }
        break;
    }
  }

  // Settles what the end of the text leaves open; the states under default have already stored
  // their parts.
  switch (state) {
    case State::kSchemeOrSegment:
      // Text such as "readme" that never met a delimiter is a relative path, not a scheme.
      path = std::move(token);
      break;
    case State::kSchemeSlash:
    case State::kLeadingSlash:
      path.push_back('/');
      break;
    case State::kAuthority:
      host.Set(std::move(authority_text.value_));
      break;
    case State::kAddressLiteral:
      // "x://[::1" has no host to give; blame the bracket left open.
      Refuse(text, '[', literal_start);
    default:
      break;
  }

  AsciiLower(&scheme_.value_);
  if (host.IsDefined()) {
    std::string value;
    if (userinfo.IsDefined()) value.append(userinfo.value_).push_back('@');
    AsciiLower(&host.value_);
    value.append(host.value_);
    if (port.IsDefined()) value.append(1, ':').append(port.value_);
    authority_.Set(std::move(value));
  }
  // A relative path keeps its dot segments, since they have a meaning only against a base that is
  // not known here.
  if (kind_ != kRelative) path = RemoveDotSegments(path);
}
