// Recursive-descent parser over UTF-8 bytes that builds a JSONValue tree.
//
// Forgiving in fixed ways that callers rely on: a position that holds no value
// yields an Unset node ([1,,2] has three elements, {"a":} one member), text
// after the root value is ignored, a duplicate key keeps its first value, and
// bytes of 0x80 and above pass through strings unchecked. The text is bounded
// by its length alone; nothing is read past it and no NUL is expected.
//
// Departures from a naive reading, each to keep bad input harmless: nesting
// deeper than kMaxDepth fails the parse; an integer outside the signed 64-bit
// range becomes a Double (infinite when beyond the double range too); an
// escaped surrogate pair becomes one code point and a lone surrogate U+FFFD.
#ifndef NIMBREL_RUNTIME_JSON_JSONPARSER_H_
#define NIMBREL_RUNTIME_JSON_JSONPARSER_H_

#include <cstddef>
#include <cstdint>
#include <memory_resource>

#include "runtime/json/JSONValue.h"

class JSONParser {
 public:
  // Containers nested deeper than this fail the parse instead of exhausting
  // the stack; real answers nest a handful of levels.
  static constexpr size_t kMaxDepth = 512;

  // `text` must stay valid until Parse returns, not longer.
  JSONParser(const char* text, size_t length);
  ~JSONParser() {}  // frees the tree with the arena; see root_
  JSONParser(const JSONParser&) = delete;
  JSONParser& operator=(const JSONParser&) = delete;

  // Parses the root value once; the result is also kept in ok(). On failure
  // the tree holds whatever was built before it.
  bool Parse();

  bool ok() const { return ok_; }
  const JSONValue* root() const { return root_.get(); }

 private:
  bool ParseValue(JSONValue* node);
  bool ParseObject(JSONValue* node);
  bool ParseArray(JSONValue* node);
  bool ParseNumber(JSONValue* node);
  bool ParseString(std::pmr::string* out);
  bool ParseEscape(std::pmr::string* out);
  bool ReadHex4(size_t at, uint32_t* value) const;
  static void AppendCodePoint(uint32_t code_point, std::pmr::string* out);
  bool ParseWord(const char* word, size_t size);
  // Moves to the next quote, backslash or control byte, or to the end.
  void SkipRawRun();
  void SkipSpace();

  const char* text_;
  size_t length_;
  size_t position_ = 0;
  size_t depth_ = 0;
  bool ok_ = false;
  std::pmr::monotonic_buffer_resource arena_;
  // Every string, map, vector and control block of the tree comes from the
  // arena and the tree owns nothing else, so freeing the arena frees the tree.
  // Its destructors would only walk it node by node to hand memory back to an
  // arena that ignores it; on a large answer that walk, a cache miss per node,
  // costs more than the parse. The union keeps them from running.
  union {
    JSONValue::Ptr root_;
  };
};

#endif  // NIMBREL_RUNTIME_JSON_JSONPARSER_H_
