// One node of a parsed JSON tree. Nodes are held through shared pointers and
// own their payload; an object's members are ordered by plain byte comparison
// of their keys, an array's elements keep text order.
//
// Every allocation of a node (its strings, maps, vectors and the shared
// pointers' control blocks) comes from the memory resource the parser hands
// in, and a node owns nothing else: the parser frees its whole tree by freeing
// that arena, without running the nodes' destructors. No node ever leaves the
// document that parsed it.
#ifndef NIMBREL_RUNTIME_JSON_JSONVALUE_H_
#define NIMBREL_RUNTIME_JSON_JSONVALUE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class JSONValue {
 public:
  enum Type : uint32_t {
    String = 0,
    Double = 1,
    Int64 = 2,
    Object = 3,
    Array = 4,
    Bool = 5,
    Null = 6,
    Unset = 7,  // no value was parsed for this node
  };

  // Plain byte order. Transparent, so that lookups take a std::string_view
  // without building a key; inline, since keys mostly differ in their first
  // bytes and a library memcmp per step would cost more than the comparison.
  struct KeyLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
      const size_t n = a.size() < b.size() ? a.size() : b.size();
      for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
      }
      return a.size() < b.size();
    }
  };

  using Ptr = std::shared_ptr<JSONValue>;
  using StringValue = std::pmr::string;
  using ObjectMap = std::pmr::map<std::pmr::string, Ptr, KeyLess>;
  using ArrayVector = std::pmr::vector<Ptr>;

  // A new Unset node, allocated (control block included) from `resource`.
  static Ptr Make(std::pmr::memory_resource* resource);

  JSONValue() = default;  // Unset
  JSONValue(const JSONValue&) = delete;
  JSONValue& operator=(const JSONValue&) = delete;

  Type type() const { return static_cast<Type>(payload_.index()); }

  // Turn the node into the given type and return its (empty) payload. The
  // resource is the one the node itself was made from.
  StringValue* MakeString(std::pmr::memory_resource* resource);
  ObjectMap* MakeObject(std::pmr::memory_resource* resource);
  ArrayVector* MakeArray(std::pmr::memory_resource* resource);
  void SetDouble(double value) { payload_.emplace<Double>(value); }
  void SetInt64(int64_t value) { payload_.emplace<Int64>(value); }
  void SetBool(bool value) { payload_.emplace<Bool>(value ? 1u : 0u); }
  void SetNull() { payload_.emplace<Null>(); }

  // The payload when the node has that type, else null.
  const StringValue* AsString() const { return std::get_if<String>(&payload_); }
  const double* AsDouble() const { return std::get_if<Double>(&payload_); }
  const int64_t* AsInt64() const { return std::get_if<Int64>(&payload_); }
  const ObjectMap* AsObject() const { return std::get_if<Object>(&payload_); }
  const ArrayVector* AsArray() const { return std::get_if<Array>(&payload_); }
  const uint32_t* AsBool() const { return std::get_if<Bool>(&payload_); }

 private:
  struct NullTag {};
  struct UnsetTag {};

  // The alternatives stand in the order of Type, so the index is the type.
  std::variant<StringValue, double, int64_t, ObjectMap, ArrayVector, uint32_t, NullTag, UnsetTag>
      payload_{std::in_place_index<Unset>};
};

#endif  // NIMBREL_RUNTIME_JSON_JSONVALUE_H_
