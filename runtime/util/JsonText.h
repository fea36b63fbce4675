// Hand-built JSON text for request bodies. Keys and values go in as JSON
// string contents: a double quote, a backslash and control characters below
// 0x20 are escaped, everything else (UTF-8 included) is copied byte for byte.
#ifndef NIMBREL_RUNTIME_UTIL_JSONTEXT_H_
#define NIMBREL_RUNTIME_UTIL_JSONTEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

// "text", escaped.
void AppendQuoted(std::string* out, std::string_view text);
// "key": "value" and, with `comma`, ", ".
void AppendJsonStringMember(std::string* out, std::string_view key, std::string_view value, bool comma);
// "key": 123 and, with `comma`, ", ".
void AppendJsonIntMember(std::string* out, std::string_view key, int64_t value, bool comma);

#endif  // NIMBREL_RUNTIME_UTIL_JSONTEXT_H_
