// A URI reference (RFC 3986) parsed at construction into scheme, authority,
// path, query and fragment, and normalised on the way: escapes of unreserved
// characters decoded, other escapes upper-cased, scheme and host lower-cased,
// dot segments removed from the path of an absolute URI. Any byte the grammar
// does not allow (white space, bytes of 0x80 and above, a bad escape, an
// unclosed "[" address literal) throws IllegalURIReference, whose message
// names the byte and its position and quotes the text. A URI is a value with
// no lock; use it from one thread at a time.
#ifndef NIMBREL_RUNTIME_URI_URI_H_
#define NIMBREL_RUNTIME_URI_URI_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/base/KQString.h"
#include "runtime/uri/IllegalURIReference.h"

class URI {
 public:
  enum Kind : uint32_t {
    kAbsolute = 0,              // has a scheme
    kAbsoluteWithFragment = 1,  // has a scheme and a non-empty fragment
    kRelative = 2,              // no scheme
  };

  // One part of the reference: defined when its delimiter occurred (the
  // path is always defined), with its UTF-8 value without the delimiter.
  class Component {
   public:
    bool IsDefined() const { return defined_; }
    // Throws IllegalURIReference "Cannot get value of unspecified URI
    // component." when not defined.
    const std::string& GetValue() const;

   private:
    friend class URI;
    void Define() { defined_ = true; }
    void Set(std::string value) {
      defined_ = true;
      value_ = std::move(value);
    }

    bool defined_ = false;
    std::string value_;
  };

  // Parses the text's UTF-8 form (read from a copy: `text` keeps its form).
  // Throws IllegalURIReference at the first byte refused.
  explicit URI(const KQString& text);
  // The same on UTF-8 bytes.
  explicit URI(std::string_view utf8);
  explicit URI(const char* utf8)
      : URI(utf8 != nullptr ? std::string_view(utf8) : std::string_view()) {}

  Kind GetKind() const { return kind_; }
  const Component& GetScheme() const { return scheme_; }
  // userinfo "@" host ":" port, as far as given.
  const Component& GetAuthority() const { return authority_; }
  const Component& GetPath() const { return path_; }
  const Component& GetQuery() const { return query_; }
  const Component& GetFragment() const { return fragment_; }

 private:
  void Parse(std::string_view text);

  Kind kind_ = kRelative;
  Component scheme_;
  Component authority_;
  Component path_;
  Component query_;
  Component fragment_;
};

#endif  // NIMBREL_RUNTIME_URI_URI_H_
