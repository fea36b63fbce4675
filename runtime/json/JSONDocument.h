// One parsed JSON text, read back through typed queries addressed by bracket
// paths (see JSONPath). Every query answers false (GetArraySize 0) and leaves
// its outputs untouched when the document is empty, the path does not
// resolve, or the value found is of another type; a Double never answers
// GetInt64 and a number never answers GetBool. A failed parse still answers
// on the part of the tree built before the failure, so callers that care test
// HasParseError first. Answers are copies: nothing returned refers into the
// tree. One thread at a time; not copyable.
#ifndef NIMBREL_RUNTIME_JSON_JSONDOCUMENT_H_
#define NIMBREL_RUNTIME_JSON_JSONDOCUMENT_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

class JSONParser;
class JSONValue;

class JSONDocument {
 public:
  JSONDocument();  // empty
  ~JSONDocument();
  JSONDocument(const JSONDocument&) = delete;
  JSONDocument& operator=(const JSONDocument&) = delete;

  // Drops any earlier parse and parses `length` bytes of UTF-8 at once. The
  // text needs no NUL and must stay valid for the call only. Malformed text
  // throws nothing: it shows in HasParseError.
  void Parse(const char* text, size_t length);
  // Empty again; the tree is freed.
  void Reset();
  // False for an empty document.
  bool HasParseError() const;

  bool GetString(std::string_view path, std::string* value) const;
  bool GetInt64(std::string_view path, int64_t* value) const;
  // 1 for true, 0 for false.
  bool GetBool(std::string_view path, uint32_t* value) const;
  // Elements of the array at `path`, Unset ones counted; 0 for anything else.
  size_t GetArraySize(std::string_view path) const;
  // For the object at `path`: each String member into `strings` and each
  // Int64 member into `integers` under its key, replacing an entry of the same
  // key and keeping the others; other members are skipped. True for an empty
  // object too.
  bool GetObjectMembers(std::string_view path, std::map<std::string, std::string>* strings,
                        std::map<std::string, int64_t>* integers) const;

 private:
  const JSONValue* Find(std::string_view path) const;

  std::unique_ptr<JSONParser> parser_;
};

#endif  // NIMBREL_RUNTIME_JSON_JSONDOCUMENT_H_
