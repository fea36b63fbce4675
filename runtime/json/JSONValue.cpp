/*
 * Creates nodes and switches their payload to a container type, drawing all memory from the given
 * resource.
 */
#include "runtime/json/JSONValue.h"

JSONValue::Ptr JSONValue::Make(std::pmr::memory_resource* resource) {
  return std::allocate_shared<JSONValue>(std::pmr::polymorphic_allocator<JSONValue>(resource));
}

JSONValue::StringValue* JSONValue::MakeString(std::pmr::memory_resource* resource) {
  // The payload keeps the resource as its allocator, so later growth draws on it too.
  return &payload_.emplace<String>(resource);
}

JSONValue::ObjectMap* JSONValue::MakeObject(std::pmr::memory_resource* resource) {
  return &payload_.emplace<Object>(resource);
}

JSONValue::ArrayVector* JSONValue::MakeArray(std::pmr::memory_resource* resource) {
  return &payload_.emplace<Array>(resource);
}
