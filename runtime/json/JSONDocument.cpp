/*
 * Keeps one parsed tree alive inside its parser and answers typed lookups against it. Each query
 * goes through Find, checks the node's type and copies the payload out. Parse or Reset frees the
 * tree, so node pointers stay inside the methods.
 */
#include "runtime/json/JSONDocument.h"

#include "runtime/json/JSONParser.h"
#include "runtime/json/JSONPath.h"
#include "runtime/json/JSONValue.h"

JSONDocument::JSONDocument() = default;

// Defined here because destroying the parser needs its full type, which the header only declares.
JSONDocument::~JSONDocument() { Reset(); }

void JSONDocument::Parse(const char* text, size_t length) {
  // Frees the old tree first, so two trees are never held at once.
  parser_.reset();
  parser_ = std::make_unique<JSONParser>(text, length);
  parser_->Parse();
}

void JSONDocument::Reset() { parser_.reset(); }

bool JSONDocument::HasParseError() const { return parser_ && !parser_->ok(); }

const JSONValue* JSONDocument::Find(std::string_view path) const {
  if (!parser_) return nullptr;
  return JSONPath(path).Resolve(parser_->root());
}

bool JSONDocument::GetString(std::string_view path, std::string* value) const {
  const JSONValue* node = Find(path);
  const JSONValue::StringValue* text = node ? node->AsString() : nullptr;
  if (text == nullptr) return false;
  // Copies by length into the caller's own string, which therefore outlives the arena.
  value->assign(text->data(), text->size());
  return true;
}

bool JSONDocument::GetInt64(std::string_view path, int64_t* value) const {
  const JSONValue* node = Find(path);
  const int64_t* number = node ? node->AsInt64() : nullptr;
  if (number == nullptr) return false;
  *value = *number;
  return true;
}

bool JSONDocument::GetBool(std::string_view path, uint32_t* value) const {
  const JSONValue* node = Find(path);
  const uint32_t* flag = node ? node->AsBool() : nullptr;
  if (flag == nullptr) return false;
  *value = *flag;
  return true;
}

size_t JSONDocument::GetArraySize(std::string_view path) const {
  const JSONValue* node = Find(path);
  const JSONValue::ArrayVector* elements = node ? node->AsArray() : nullptr;
  // Unset elements count: "[1,]" gives 2.
  return elements ? elements->size() : 0;
}

bool JSONDocument::GetObjectMembers(std::string_view path, std::map<std::string, std::string>* strings,
                                    std::map<std::string, int64_t>* integers) const {
  const JSONValue* node = Find(path);
  const JSONValue::ObjectMap* members = node ? node->AsObject() : nullptr;
  if (members == nullptr) return false;
  // For {"a":"x","b":2,"c":true}, strings gets a, integers gets b, and c is passed over.
  for (const auto& [key, member] : *members) {
    if (const JSONValue::StringValue* text = member->AsString()) {
      (*strings)[std::string(key)].assign(text->data(), text->size());
    } else if (const int64_t* number = member->AsInt64()) {
      (*integers)[std::string(key)] = *number;
    }
  }
  return true;
}
