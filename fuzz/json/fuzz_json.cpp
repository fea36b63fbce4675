// Input: a bracket path, a line feed, then the JSON text; without a line feed
// in the first 256 bytes, all of it is the text and the path is empty. Path
// and text each get a heap block of their exact size, so that a read past
// either end is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/json/JSONDocument.h"

namespace {

void Query(const JSONDocument& doc, std::string_view path) {
  std::string text;
  int64_t number;
  uint32_t flag;
  std::map<std::string, std::string> strings;
  std::map<std::string, int64_t> integers;
  doc.GetString(path, &text);
  doc.GetInt64(path, &number);
  if (doc.GetBool(path, &flag) && flag > 1) __builtin_trap();
  size_t elements = doc.GetArraySize(path);
  if (elements == 0 && doc.GetObjectMembers(path, &strings, &integers)) {
    // An object is never an array.
    if (doc.GetArraySize(path) != 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* newline = std::memchr(bytes, '\n', size < 256 ? size : 256);
  const size_t path_size = newline ? static_cast<const char*>(newline) - bytes : 0;
  const size_t text_offset = newline ? path_size + 1 : 0;
  const size_t text_size = size - text_offset;

  std::unique_ptr<char[]> path(new char[path_size]);
  std::memcpy(path.get(), bytes, path_size);
  std::unique_ptr<char[]> text(new char[text_size]);
  std::memcpy(text.get(), bytes + text_offset, text_size);

  JSONDocument doc;
  doc.Parse(text.get(), text_size);
  text.reset();  // the tree must not refer to the text
  Query(doc, std::string_view(path.get(), path_size));
  Query(doc, "");
  Query(doc, "[]");
  Query(doc, "[][]");
  Query(doc, "[a]");
  return 0;
}
