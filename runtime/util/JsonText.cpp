/*
 * Appends quoted strings and object members to the caller's text; both member functions write
 * their key through AppendQuoted, and braces are left to the caller.
 */
#include "runtime/util/JsonText.h"

void AppendQuoted(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->reserve(out->size() + text.size() + 2);
  out->push_back('"');
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain run before the special character: for a"b this copies a, the escape
    // follows, and the next run starts at b.
    out->append(text, plain, i - plain);
    plain = i + 1;
    out->push_back('\\');
    switch (c) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case '\b': out->push_back('b'); break;
      case '\f': out->push_back('f'); break;
      case '\n': out->push_back('n'); break;
      case '\r': out->push_back('r'); break;
      case '\t': out->push_back('t'); break;
      default:
        // Control characters without a short form get four digits, the first two being 00 for
        // anything below 0x20: 0x1B ends in 001b.
        out->append("u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
    }
  }
  // The run after the last escape, or the whole text when nothing was escaped.
  out->append(text, plain, text.size() - plain);
  out->push_back('"');
}

void AppendJsonStringMember(std::string* out, std::string_view key, std::string_view value, bool comma) {
  AppendQuoted(out, key);
  out->append(": ");
  AppendQuoted(out, value);
  if (comma) out->append(", ");
}

void AppendJsonIntMember(std::string* out, std::string_view key, int64_t value, bool comma) {
  AppendQuoted(out, key);
  out->append(": ");
  out->append(std::to_string(value));
  if (comma) out->append(", ");
}
