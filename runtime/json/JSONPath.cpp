#include "runtime/json/JSONPath.h"

#include <limits>

#include "runtime/json/JSONValue.h"

const JSONValue* JSONPath::Resolve(const JSONValue* root) {
  position_ = 0;
  // A segment that does not move the read position still steps one level
  // down, so the walk ends within the tree's (bounded) depth.
  for (const JSONValue* node = root; node != nullptr;) {
    if (position_ >= path_.size()) return node;
    if (const JSONValue::ArrayVector* elements = node->AsArray()) {
      size_t index;
      if (!ParseIndex(NextSegment(), &index) || index >= elements->size()) return nullptr;
      node = (*elements)[index].get();
    } else if (const JSONValue::ObjectMap* members = node->AsObject()) {
      auto it = members->find(NextSegment());
      if (it == members->end()) return nullptr;
      node = it->second.get();
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

std::string_view JSONPath::NextSegment() {
  size_t open = path_.find('[', position_);
  if (open == std::string_view::npos) return {};
  size_t close = path_.find(']', open + 1);
  if (close == std::string_view::npos) return {};
  position_ = close + 1;
  return path_.substr(open + 1, close - open - 1);
}

bool JSONPath::ParseIndex(std::string_view segment, size_t* index) {
  size_t value = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') return false;
    size_t digit = static_cast<size_t>(c - '0');
    // An index too large to hold names no element; it must not wrap to one.
    if (value > (std::numeric_limits<size_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *index = value;
  return true;
}
