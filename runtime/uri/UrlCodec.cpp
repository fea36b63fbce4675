/*
 * Escapes and unescapes URL text into buffers the caller owns, and cuts a URL into parts without
 * copying it. The encoders share Encode and differ in their table and in whether existing escapes
 * survive. Encode and UrlDecode write through BoundedWriter, which counts past the end of the
 * buffer, so a call with no output measures and a second one fills; UrlDecodeAlloc and
 * AppendPathSegment work this way. SplitUrl works on offsets and turns them into pointers, so its
 * results last only as long as the caller's text.
 */
#include "runtime/uri/UrlCodec.h"

#include <cstring>
#include <limits>

#include "platform/text/ascii.h"

namespace {

// Controls, DEL and the upper half, plus the given printable characters.
constexpr UrlEscapeTable MakeTable(std::string_view printable) {
  UrlEscapeTable t{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b >= 0x7F) t.bits[b >> 5] |= 1u << (b & 31);
  }
  for (char ch : printable) {
    const auto b = static_cast<uint8_t>(ch);
    t.bits[b >> 5] |= 1u << (b & 31);
  }
  return t;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Needs `i` to be at most `n`, as the subtraction is unsigned. The length test comes first and
// keeps the two digit reads inside the text.
bool IsEscapeAt(const char* s, uint64_t n, uint64_t i) {
  return n - i >= 3 && s[i] == '%' && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0;
}

// Writes through `output` while the capacity lasts, counting all of it.
class BoundedWriter {
 public:
  // `length` is read here as the capacity and later overwritten by Finish with the count. Without
  // an output or a length the capacity is 0, and nothing is written.
  BoundedWriter(char* output, uint64_t* length)
      : out_(output), capacity_(output != nullptr && length != nullptr ? *length : 0) {}
  void Put(char ch) {
    if (count_ < capacity_) out_[count_] = ch;
    ++count_;
  }
  uint64_t count() const { return count_; }
  // The count is the full size needed even when the buffer was too small; the buffer then holds
  // only the first bytes, perhaps ending inside an escape. No NUL is added.
  UrlCodecStatus Finish(uint64_t* length) const {
    if (length != nullptr) *length = count_;
    return count_ > capacity_ ? kUrlCodecBufferTooSmall : kUrlCodecDone;
  }

 private:
  char* out_;
  uint64_t capacity_;
  uint64_t count_ = 0;
};

UrlCodecStatus Encode(const char* source, uint64_t source_length, char* output, uint64_t* length,
                      const UrlEscapeTable& table, bool keep_escapes) {
  BoundedWriter w(output, length);
  if (source == nullptr) source_length = 0;
  for (uint64_t i = 0; i < source_length; ++i) {
    const auto b = static_cast<uint8_t>(source[i]);
    // With a table that holds "%" and the space, `keep_escapes` turns "a%20b c" into "a%20b%20c";
    // without it the "%" is escaped too, giving "a%2520b%20c".
    if (!table.Escapes(b) || (keep_escapes && IsEscapeAt(source, source_length, i))) {
      w.Put(source[i]);
    } else {
      w.Put('%');
      w.Put(kUpperHex[b >> 4]);
      w.Put(kUpperHex[b & 15]);
    }
  }
  return w.Finish(length);
}

bool IsSchemeByte(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '+' || ch == '-' || ch == '.';
}

uint32_t SchemeCode(std::string_view scheme) {
  struct Known {
    const char* name;
    uint32_t code;
  };
  static constexpr Known kKnown[] = {
      {"http", kUrlSchemeHttp}, {"https", kUrlSchemeHttps}, {"file", kUrlSchemeFile},
      {"ftp", kUrlSchemeFtp},   {"smb", kUrlSchemeSmb},     {"javascript", kUrlSchemeJavascript},
  };
  for (const Known& k : kKnown) {
    if (nimbrel::text::EqualsIgnoreAsciiCase(scheme, k.name)) return k.code;
  }
  return kUrlSchemeOther;
}

// A piece of the text as offsets [begin, end).
struct Span {
  size_t begin = 0;
  size_t end = 0;
  size_t size() const { return end - begin; }
};

// An empty part becomes length 0 with a null pointer, so the caller cannot tell it from an absent
// one. The cast fits because SplitUrl refuses longer texts.
void SetPart(const char* text, Span s, int32_t* length, const char** pointer) {
  *length = static_cast<int32_t>(s.size());
  *pointer = s.size() > 0 ? text + s.begin : nullptr;
}

// Offset of the first byte of `set` in [begin, end), or `end`.
size_t FindFirst(std::string_view text, size_t begin, size_t end, std::string_view set) {
  for (size_t i = begin; i < end; ++i) {
    if (set.find(text[i]) != std::string_view::npos) return i;
  }
  return end;
}

bool StartsWithNoCase(std::string_view text, size_t at, size_t end, std::string_view prefix) {
  return nimbrel::text::StartsWithIgnoreAsciiCase(text.substr(at, end - at), prefix);
}

// Splits the host span into host and port text; false when an address
// literal is not closed or text follows it before the port.
bool SplitHostPort(std::string_view text, Span host_port, Span* host, Span* port_text,
                   bool* literal) {
  // A literal's own colons must not be taken for the port's, so the search starts behind the
  // closing bracket. "[::1]:80" gives host "::1" and port "80".
  size_t port_search = host_port.begin;
  size_t close_length = 0;
  if (StartsWithNoCase(text, host_port.begin, host_port.end, "[")) {
    const size_t close = FindFirst(text, host_port.begin + 1, host_port.end, "]");
    if (close == host_port.end) return false;
    port_search = close + 1;
    close_length = 1;
  } else if (StartsWithNoCase(text, host_port.begin, host_port.end, "%5B")) {
    size_t close = host_port.end;
    for (size_t i = host_port.begin + 3; i < host_port.end; ++i) {
      if (StartsWithNoCase(text, i, host_port.end, "%5D")) {
        close = i;
        break;
      }
    }
    if (close == host_port.end) return false;
    port_search = close + 3;
    close_length = 3;
  }
  const size_t colon = FindFirst(text, port_search, host_port.end, ":");
  *host = {host_port.begin, colon};
  *port_text = colon < host_port.end ? Span{colon + 1, host_port.end} : Span{host_port.end, host_port.end};
  if (close_length == 0) return true;
  // The literal must be the whole host: "[::1]x:80" is refused.
  if (host->end != port_search) return false;
  *host = {host->begin + close_length, host->end - close_length};
  *literal = true;
  return true;
}

bool ParsePort(std::string_view text, Span s, uint32_t* port) {
  uint32_t value = 0;
  for (size_t i = s.begin; i < s.end; ++i) {
    const char ch = text[i];
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<uint32_t>(ch - '0');
    // Checked after each digit, so `value` stays below 655360 and cannot overflow however long the
    // text is: "70000" fails at its last digit.
    if (value > 65535) return false;
  }
  *port = value;
  return true;
}

}  // namespace

const UrlEscapeTable kUrlEscapeTable = MakeTable(" \"#%+<>\\^`{}~");
// Escapes "&", "=" and "#", so a value cannot end its own pair or the query.
const UrlEscapeTable kQueryValueEscapeTable = MakeTable(" \"#$%&/:;<=>?@\\^`{}~|");
// Escapes "/", "?" and "#", so the text stays a single segment.
const UrlEscapeTable kPathSegmentEscapeTable = MakeTable(" \"#%/<>?[\\]^`{|}");

UrlCodecStatus UrlEncodeWithTable(const char* source, uint64_t source_length, char* output,
                                  uint64_t* length, const UrlEscapeTable& table) {
  return Encode(source, source_length, output, length, table, /*keep_escapes=*/true);
}

UrlCodecStatus UrlEncodeUrl(const char* source, uint64_t source_length, char* output,
                            uint64_t* length) {
  return Encode(source, source_length, output, length, kUrlEscapeTable, /*keep_escapes=*/true);
}

// Takes raw text: an escape in it is data, so "%20" comes out as "%2520" and one UrlDecode gives
// the text back.
UrlCodecStatus UrlEncodeQueryValue(const char* source, uint64_t source_length, char* output,
                                   uint64_t* length) {
  return Encode(source, source_length, output, length, kQueryValueEscapeTable,
                /*keep_escapes=*/false);
}

UrlCodecStatus UrlEncodePathSegment(const char* source, uint64_t source_length, char* output,
                                    uint64_t* length) {
  return Encode(source, source_length, output, length, kPathSegmentEscapeTable,
                /*keep_escapes=*/false);
}

UrlCodecStatus UrlDecode(const char* source, uint64_t source_length, char* output,
                         uint64_t* length) {
  BoundedWriter w(output, length);
  if (source == nullptr) source_length = 0;
  for (uint64_t i = 0; i < source_length; ++i) {
    if (source[i] != '%') {
      w.Put(source[i]);
    } else if (IsEscapeAt(source, source_length, i)) {
      w.Put(static_cast<char>(HexValue(source[i + 1]) * 16 + HexValue(source[i + 2])));
      i += 2;
    } else {
      // Returns at the first bad escape, even if the buffer is already too small; the length then
      // counts only the bytes decoded before it.
      if (length != nullptr) *length = w.count();
      return kUrlCodecMalformedEscape;
    }
  }
  return w.Finish(length);
}

UrlDecodedValue UrlDecodeAlloc(const char* source, uint64_t source_length) {
  UrlDecodedValue result;
  uint64_t needed = 0;
  // The measuring call answers kUrlCodecBufferTooSmall for good text that is not empty, so only a
  // bad escape counts as failure. Empty and malformed text both give the default result.
  if (UrlDecode(source, source_length, nullptr, &needed) == kUrlCodecMalformedEscape ||
      needed == 0) {
    return result;
  }
  // Two NULs after the bytes (and a little slack) let the value be read as
  // a narrow or a wide NUL-ended text.
  std::unique_ptr<char[]> bytes(new char[needed + 5]());
  uint64_t length = needed;
  if (UrlDecode(source, source_length, bytes.get(), &length) != kUrlCodecDone) return result;
  result.bytes = std::move(bytes);
  result.length = length;
  return result;
}

// On kSplitUrlMalformed `parts` may already be partly filled, so use it only after kSplitUrlOk.
int32_t SplitUrl(const char* text_pointer, UrlParts* parts) {
  if (text_pointer == nullptr || parts == nullptr) return kSplitUrlNullArgument;
  *parts = UrlParts{};
  constexpr size_t kMaxLength = std::numeric_limits<int32_t>::max();
  const size_t n = strnlen(text_pointer, kMaxLength + 1);
  if (n > kMaxLength) return kSplitUrlMalformed;
  const std::string_view text(text_pointer, n);
  if (n == 0) {
    parts->scheme_code = kUrlSchemeNone;
    parts->path = text_pointer;
    return kSplitUrlOk;
  }

  // Everything from the first "#" on is the fragment; the rest ends there.
  const size_t end = FindFirst(text, 0, n, "#");
  SetPart(text_pointer, {end, n}, &parts->fragment_length, &parts->fragment);

  size_t rest = 0;
  const size_t colon = FindFirst(text, 0, end, ":");
  // The colon must follow at least one byte, and only scheme bytes: "dir/a:b" and ":x" have no
  // scheme.
  bool has_scheme = colon > 0 && colon < end;
  for (size_t i = 0; has_scheme && i < colon; ++i) has_scheme = IsSchemeByte(text[i]);
  uint32_t code = kUrlSchemeNone;
  if (has_scheme) {
    code = SchemeCode(text.substr(0, colon));
    SetPart(text_pointer, {0, colon}, &parts->scheme_length, &parts->scheme);
    rest = colon + 1;
  }
  const bool has_slashes = end - rest >= 2 && text[rest] == '/' && text[rest + 1] == '/';

  Span path{rest, end};
  bool has_path = true;
  Span host_port;
  bool has_authority = false;
  if (code == kUrlSchemeFile) {
    if (has_slashes) {
      size_t r = rest;
      if (StartsWithNoCase(text, r, end, "/////") && !StartsWithNoCase(text, r, end, "//////")) {
        r += 3;
      }
      const size_t after = r + 2;
      const size_t slash = FindFirst(text, after, end, "/");
      if (slash == end || slash == after) {
        path.begin = after;
      } else if (text[slash - 1] == '|') {
        path.begin = r + 1;
      } else if (StartsWithNoCase(text, after, end, "localhost")) {
        path.begin = slash;
      } else {
        path.begin = r;
      }
    }
    if (path.size() == 0) return kSplitUrlMalformed;
  } else if (!has_slashes) {
    // These schemes need "//". Without it the scheme is dropped but its text is still skipped:
    // "http:x" gives no scheme and the path "x".
    if (code == kUrlSchemeHttp || code == kUrlSchemeHttps || code == kUrlSchemeFtp ||
        code == kUrlSchemeSmb) {
      code = kUrlSchemeNone;
      SetPart(text_pointer, {}, &parts->scheme_length, &parts->scheme);
    }
  } else {
    // "?" and "#" end the authority as "/" does: in "h?x/y" the host is h.
    const size_t authority_begin = rest + 2;
    const size_t authority_end = FindFirst(text, authority_begin, end, "/?");
    has_authority = true;
    host_port = {authority_begin, authority_end};
    path.begin = authority_end;
    has_path = authority_end < end;
    // User information ends at the last "@": a password may hold "@".
    for (size_t i = authority_end; i > authority_begin; --i) {
      if (text[i - 1] == '@') {
        const Span userinfo{authority_begin, i - 1};
        // The first ":" splits, so the password may hold more of them: "a:b:c@d@h" gives user "a",
        // password "b:c@d" and host "h".
        const size_t split = FindFirst(text, userinfo.begin, userinfo.end, ":");
        SetPart(text_pointer, {userinfo.begin, split}, &parts->user_length, &parts->user);
        if (split < userinfo.end) {
          SetPart(text_pointer, {split + 1, userinfo.end}, &parts->password_length,
                  &parts->password);
        }
        host_port.begin = i;
        break;
      }
    }
  }
  // Stored only now, because the branch for a missing "//" may have reset the code.
  parts->scheme_code = code;

  if (has_path) {
    const size_t question = FindFirst(text, path.begin, end, "?");
    SetPart(text_pointer, {question, end}, &parts->query_length, &parts->query);
    path.end = question;
    SetPart(text_pointer, path, &parts->path_length, &parts->path);
  }

  Span port_text;
  if (has_authority) {
    Span host;
    bool literal = false;
    if (!SplitHostPort(text, host_port, &host, &port_text, &literal)) return kSplitUrlMalformed;
    if (host.size() == 0 && code != kUrlSchemeOther) return kSplitUrlMalformed;
    SetPart(text_pointer, host, &parts->host_length, &parts->host);
    parts->address_literal = literal ? 1 : 0;
  }

  if (port_text.size() == 0) {
    parts->port = code == kUrlSchemeHttp    ? 80
                  : code == kUrlSchemeHttps ? 443
                  : code == kUrlSchemeFtp   ? 21
                                            : 0;
  } else if (!ParsePort(text, port_text, &parts->port)) {
    return kSplitUrlMalformed;
  }
  return kSplitUrlOk;
}

bool AppendPathSegment(std::string* url, std::string_view id) {
  // The table does not escape dots, so "." and ".." would act as dot segments in the URL; an empty
  // id would add nothing.
  if (id.empty() || id == "." || id == "..") return false;
  uint64_t length = 0;
  UrlEncodePathSegment(id.data(), id.size(), nullptr, &length);
  std::unique_ptr<char[]> encoded(new char[length]);
  uint64_t capacity = length;
  if (UrlEncodePathSegment(id.data(), id.size(), encoded.get(), &capacity) != kUrlCodecDone) return false;
  // No "/" is put in front; the caller supplies it. `capacity` now holds the number of bytes
  // written.
  url->append(encoded.get(), capacity);
  return true;
}
