// A bracket path such as "[parcel][invitations][]" walked down a JSON tree.
// Each segment names an object member by its exact bytes, or an array element
// by its decimal index; an empty segment is index 0, so "[]" is the first
// element. The empty path names the root.
#ifndef NIMBREL_RUNTIME_JSON_JSONPATH_H_
#define NIMBREL_RUNTIME_JSON_JSONPATH_H_

#include <cstddef>
#include <string_view>

class JSONValue;

class JSONPath {
 public:
  // `path` must outlive the JSONPath.
  explicit JSONPath(std::string_view path) : path_(path) {}

  // The node the path leads to from `root`, or null when a member is missing,
  // an index is not a number or out of range, or the path goes on below a
  // node that is neither an object nor an array.
  const JSONValue* Resolve(const JSONValue* root);

 private:
  // The text between the next "[" and the "]" after it, moving past both.
  // Text before the "[" is skipped. Without both brackets: empty, and the
  // read position stays.
  std::string_view NextSegment();
  static bool ParseIndex(std::string_view segment, size_t* index);

  std::string_view path_;
  size_t position_ = 0;
};

#endif  // NIMBREL_RUNTIME_JSON_JSONPATH_H_
