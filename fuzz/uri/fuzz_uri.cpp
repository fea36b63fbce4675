// Feeds arbitrary bytes to the URI parser, the percent decoder and encoder and
// the URL splitter; the sanitizers catch memory faults, the checks below the
// broken promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/support/Check.h"
#include "runtime/uri/URI.h"
#include "runtime/uri/UrlCodec.h"

namespace {

// Parsing may refuse the text only by throwing IllegalURIReference with a non-empty message; an
// exception of another type is not caught here and ends the run.
void FuzzUri(std::string_view text) {
  try {
    const URI uri(text);
    FUZZ_CHECK(uri.GetPath().IsDefined());
    // A scheme is present exactly when the reference is not relative, so neither can be reported
    // without the other.
    FUZZ_CHECK(uri.GetScheme().IsDefined() == (uri.GetKind() != URI::kRelative));
    if (uri.GetKind() == URI::kAbsoluteWithFragment) FUZZ_CHECK(!uri.GetFragment().GetValue().empty());
    const URI copy(uri);
    FUZZ_CHECK(copy.GetPath().GetValue() == uri.GetPath().GetValue());
  } catch (const IllegalURIReference& e) {
    FUZZ_CHECK(!e.GetMessage().empty());
  }
}

void FuzzDecode(std::string_view text) {
  uint64_t needed = 0;
  // With no buffer and a capacity of 0 this call only measures: `needed` goes in as the capacity
  // and comes back as the decoded length. An escape shrinks three characters to one byte, so the
  // length cannot exceed the input's.
  const UrlCodecStatus measured = UrlDecode(text.data(), text.size(), nullptr, &needed);
  FUZZ_CHECK(needed <= text.size());
  std::vector<char> full(needed);
  uint64_t length = full.size();
  const UrlCodecStatus status = UrlDecode(text.data(), text.size(), full.data(), &length);
  FUZZ_CHECK(length == needed);
  // A malformed escape is reported whatever the capacity. Otherwise "a%20b" needs 3 bytes, so
  // measuring says kUrlCodecBufferTooSmall and the full buffer says kUrlCodecDone; an empty text
  // needs 0 and both say done.
  FUZZ_CHECK(status == kUrlCodecMalformedEscape
            ? measured == status
            : status == kUrlCodecDone && measured == (needed > 0 ? kUrlCodecBufferTooSmall : kUrlCodecDone));
  // A short buffer holds a prefix of the same bytes and never more.
  const uint64_t half = needed / 2;
  // The extra byte is a marker just past the capacity passed on. With `needed` 5, `half` is 2 and
  // part[2] must still be 0x5A after the call.
  std::vector<char> part(half + 1, '\x5A');
  length = half;
  const UrlCodecStatus cut = UrlDecode(text.data(), text.size(), part.data(), &length);
  FUZZ_CHECK(length == needed);
  FUZZ_CHECK(status == kUrlCodecMalformedEscape ? cut == status
                                           : cut == (half < needed ? kUrlCodecBufferTooSmall : kUrlCodecDone));
  // The test for 0 comes first because an empty vector's data() may be null, which memcmp must not
  // be given.
  FUZZ_CHECK(half == 0 || std::memcmp(part.data(), full.data(), half) == 0);
  FUZZ_CHECK(part[half] == '\x5A');

  const UrlDecodedValue value = UrlDecodeAlloc(text.data(), text.size());
  // An empty result converts to false even when decoding succeeded, so false alone does not mean a
  // malformed escape.
  FUZZ_CHECK(bool(value) == (status == kUrlCodecDone && needed > 0));
  if (value) FUZZ_CHECK(value.view() == std::string_view(full.data(), full.size()));
}

void FuzzEncodeRoundTrip(std::string_view text) {
  uint64_t needed = 0;
  UrlEncodeQueryValue(text.data(), text.size(), nullptr, &needed);
  std::string encoded(needed, '\0');
  uint64_t length = encoded.size();
  FUZZ_CHECK(UrlEncodeQueryValue(text.data(), text.size(), encoded.data(), &length) == kUrlCodecDone);
  std::string decoded(text.size(), '\0');
  length = decoded.size();
  FUZZ_CHECK(UrlDecode(encoded.data(), encoded.size(), decoded.data(), &length) == kUrlCodecDone);
  FUZZ_CHECK(length == text.size() && decoded == text);
  // Command values are read back with the owning decoder, which refuses a
  // malformed escape: an encoded value never holds one.
  const UrlDecodedValue value = UrlDecodeAlloc(encoded.data(), encoded.size());
  FUZZ_CHECK(text.empty() ? !value : value && value.view() == text);
  // Two zero bytes must follow the value, beyond its counted length.
  if (value) FUZZ_CHECK(value.bytes[value.length] == '\0' && value.bytes[value.length + 1] == '\0');
}

void FuzzSplit(std::string_view bytes) {
  // SplitUrl takes a C string, so the input is cut at its first NUL; `begin` and `end` then bound
  // everything it may point into.
  const std::string text(bytes.data(), strnlen(bytes.data(), bytes.size()));
  UrlParts p;
  if (SplitUrl(text.c_str(), &p) != kSplitUrlOk) return;
  const char* begin = text.c_str();
  const char* end = begin + text.size();
  const std::pair<const char*, int32_t> parts[] = {
      {p.scheme, p.scheme_length}, {p.user, p.user_length},   {p.password, p.password_length},
      {p.host, p.host_length},     {p.path, p.path_length},   {p.query, p.query_length},
      {p.fragment, p.fragment_length},
  };
  for (const auto& [pointer, size] : parts) {
    FUZZ_CHECK(size >= 0);
    // Parts point into `text` rather than at copies. A part with a null pointer skips this range
    // check, but its length must still not be negative.
    if (pointer != nullptr) FUZZ_CHECK(pointer >= begin && pointer + size <= end);
  }
  FUZZ_CHECK(p.port <= 65535 && p.scheme_code <= kUrlSchemeJavascript && p.address_literal <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FuzzUri(text);
  FuzzDecode(text);
  FuzzEncodeRoundTrip(text);
  FuzzSplit(text);
  return 0;
}
