// Percent-coding of URL texts and a splitter for URLs, on bytes, in the C
// style: the caller supplies the buffers and gets a status. Nothing here
// allocates except UrlDecodeAlloc, writes a terminating NUL except
// UrlDecodeAlloc, keeps state or logs. Safe from any thread.
#ifndef NIMBREL_RUNTIME_URI_URLCODEC_H_
#define NIMBREL_RUNTIME_URI_URLCODEC_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

enum UrlCodecStatus : int32_t {
  kUrlCodecDone = 0,
  kUrlCodecMalformedEscape = 1,
  // The output did not hold everything; the length needed is still reported.
  kUrlCodecBufferTooSmall = 2,
};

// One bit per byte value; a set bit means the byte is written as "%XX".
// Both tables escape the controls 0x00-0x1F, 0x7F and every byte >= 0x80.
struct UrlEscapeTable {
  uint32_t bits[8];
  constexpr bool Escapes(uint8_t b) const { return (bits[b >> 5] >> (b & 31)) & 1u; }
};

// Also escapes: space " # % + < > \ ^ ` { } ~
extern const UrlEscapeTable kUrlEscapeTable;
// Also escapes: space " # $ % & / : ; < = > ? @ \ ^ ` { } ~ |  ("+" stays).
extern const UrlEscapeTable kQueryValueEscapeTable;
// Also escapes what a path segment cannot hold: space " # % / < > ? [ \ ] ^
// ` { | }. Keeps the rest of RFC 3986's segment characters (unreserved,
// sub-delims, ":" and "@").
extern const UrlEscapeTable kPathSegmentEscapeTable;

// Writes `source` with every byte the table marks as "%XX" (upper-case hex),
// except that a "%" already followed by two hex digits is copied as it
// stands. `*length` is the capacity of `output` on entry (ignored when
// `output` is null, which only measures) and the length needed on return.
// Bytes are written only while they fit, so an escape may be cut short;
// kUrlCodecBufferTooSmall when the needed length exceeds the capacity.
UrlCodecStatus UrlEncodeWithTable(const char* source, uint64_t source_length, char* output,
                                  uint64_t* length, const UrlEscapeTable& table);

// UrlEncodeWithTable with kUrlEscapeTable: existing escapes pass through, so
// an already encoded URL comes out unchanged.
UrlCodecStatus UrlEncodeUrl(const char* source, uint64_t source_length, char* output,
                            uint64_t* length);

// Escapes with kQueryValueEscapeTable, and every "%" too, existing escape or
// not: the value comes back byte for byte from UrlDecode ("%41" stays the
// three bytes "%41", never the letter A).
UrlCodecStatus UrlEncodeQueryValue(const char* source, uint64_t source_length, char* output,
                                   uint64_t* length);

// Escapes with kPathSegmentEscapeTable, every "%" included, so that the
// value comes back byte for byte as one segment: "a/b" stays one segment,
// "urn:x@y~z" stays as it is. "." and ".." come out unchanged: a caller that
// puts a value into a path refuses those itself.
UrlCodecStatus UrlEncodePathSegment(const char* source, uint64_t source_length, char* output,
                                    uint64_t* length);

// Replaces each "%XX" (either case) by its byte; "+" stays "+". The result is
// binary: "%00" gives a NUL byte, so use `*length`, never strlen.
// `*length` is the capacity on entry and the decoded length on return. A "%"
// without two hex digits after it stops the decoding with
// kUrlCodecMalformedEscape and `*length` = the bytes decoded before it.
UrlCodecStatus UrlDecode(const char* source, uint64_t source_length, char* output,
                         uint64_t* length);

// An owned decoded value: `length` bytes, then two NULs, so it also reads as
// a narrow or a UTF-16 NUL-ended text when the caller knows it holds no NUL.
struct UrlDecodedValue {
  std::unique_ptr<char[]> bytes;  // null: malformed escape, or nothing decoded
  uint64_t length = 0;

  explicit operator bool() const { return bytes != nullptr; }
  std::string_view view() const { return {bytes.get(), static_cast<size_t>(length)}; }
};

// The decode in a buffer of its own; empty (null bytes, length 0) when the
// source holds a malformed escape or decodes to nothing.
UrlDecodedValue UrlDecodeAlloc(const char* source, uint64_t source_length);

enum UrlScheme : uint32_t {
  kUrlSchemeOther = 0,
  kUrlSchemeHttp = 1,
  kUrlSchemeHttps = 2,
  kUrlSchemeFtp = 3,
  kUrlSchemeFile = 4,
  kUrlSchemeNone = 5,  // none, or http/https/ftp/smb without "//"
  kUrlSchemeSmb = 6,
  kUrlSchemeJavascript = 7,
};

// The pieces of a URL, each a length and a pointer into the caller's text
// (null when the length is 0). The query keeps its "?", the fragment its "#".
struct UrlParts {
  uint32_t scheme_code;
  int32_t scheme_length;  // without the ":"
  const char* scheme;
  int32_t user_length;
  const char* user;
  int32_t password_length;
  const char* password;
  int32_t host_length;  // an address literal without its brackets
  const char* host;
  uint32_t port;  // explicit, or 80 / 443 / 21 for http / https / ftp, else 0
  int32_t path_length;
  const char* path;
  int32_t query_length;
  const char* query;
  int32_t fragment_length;
  const char* fragment;
  uint32_t address_literal;  // 1: the host was in "[...]" or "%5B...%5D"
};

constexpr int32_t kSplitUrlOk = 0;
constexpr int32_t kSplitUrlNullArgument = -2;
constexpr int32_t kSplitUrlMalformed = -5;

// Cuts a NUL-ended URL (at most 2^31 - 1 bytes) into `*parts`, which always
// starts zeroed. The authority ends at the first "/", "?" or "#"; the user
// information ends at its last "@" and splits at its first ":". kSplitUrlMalformed
// for an unclosed or trailing-text address literal, an empty host where one is
// needed, a port that is not a number up to 65535, or an empty file path.
int32_t SplitUrl(const char* text, UrlParts* parts);

// Appends `id` percent-encoded as one path segment: "/", "?", "#", "%",
// blanks, controls and bytes of 0x80 and above escaped, the other segment
// characters (":", "@", "~" among them) as they are. False, nothing
// appended, for "", "." and "..", which would name another resource.
bool AppendPathSegment(std::string* url, std::string_view id);

#endif  // NIMBREL_RUNTIME_URI_URLCODEC_H_
