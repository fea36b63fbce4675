// Small helpers shared by the registry tests: byte builders, one-call value
// writes and reads, a closing handle, and a snapshot of a whole subtree.
#ifndef NIMBREL_TESTS_PLATFORM_REGISTRY_REGISTRYTESTHELPERS_H_
#define NIMBREL_TESTS_PLATFORM_REGISTRY_REGISTRYTESTHELPERS_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/text/utf.h"

namespace regtest {

using Bytes = std::vector<uint8_t>;

// UTF-16 text as stored bytes, low byte first: "a" becomes 61 00 and then the 00 00 terminator.
// Passing false gives text that lacks its terminator.
inline Bytes Sz(std::u16string_view text, bool with_nul = true) {
  Bytes out;
  for (char16_t u : text) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  if (with_nul) out.insert(out.end(), {0, 0});
  return out;
}

// Low byte first: Le(0x1f, 4) is 1F 00 00 00. `size` may be at most 8, because a shift by 64 bits
// or more is undefined.
inline Bytes Le(uint64_t v, int size) {
  Bytes out;
  for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

struct Value {
  uint32_t type = 0;
  Bytes data;
  bool operator==(const Value& o) const { return type == o.type && data == o.data; }
};
// Lets a failed comparison print the bytes, in decimal.
inline std::ostream& operator<<(std::ostream& os, const Value& v) {
  os << "type " << v.type << " [";
  for (uint8_t b : v.data) os << ' ' << static_cast<int>(b);
  return os << " ]";
}

// Owns one open handle and closes it at the end of the scope. It cannot be copied, as two owners
// would close the same handle twice.
class Key {
 public:
  Key() = default;
  ~Key() { Close(); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Closes what is held first, so one Key can be passed to several open calls without leaking.
  win::HKEY* out() {
    Close();
    return &h_;
  }
  win::HKEY get() const { return h_; }
  void Close() {
    if (h_ != nullptr) win::RegCloseKey(h_);
    h_ = nullptr;
  }
  // From here on the caller has to close the handle.
  win::HKEY release() {
    win::HKEY h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  win::HKEY h_ = nullptr;
};

// Creates the key if it is missing and returns the first error met.
inline win::LSTATUS Put(win::HKEY root, const std::u16string& path, const std::u16string& name, uint32_t type,
                        const Bytes& data) {
  Key k;
  win::LSTATUS rc =
      win::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, k.out(), nullptr);
  if (rc != 0) return rc;
  return win::RegSetValueExW(k.get(), name.c_str(), 0, type, data.data(), static_cast<uint32_t>(data.size()));
}

inline win::LSTATUS Get(win::HKEY root, const std::u16string& path, const std::u16string& name, Value* out) {
  Key k;
  win::LSTATUS rc = win::RegOpenKeyExW(root, path.c_str(), 0, win::KEY_READ, k.out());
  if (rc != 0) return rc;
  uint32_t size = 0;
  // Asks for type and size only; the second call fetches the data.
  rc = win::RegQueryValueExW(k.get(), name.c_str(), nullptr, &out->type, nullptr, &size);
  if (rc != 0) return rc;
  out->data.resize(size);
  rc = win::RegQueryValueExW(k.get(), name.c_str(), nullptr, &out->type, out->data.data(), &size);
  // Cuts the buffer to what was actually read.
  out->data.resize(size);
  return rc;
}

// Any failure to open counts as absent, not only a missing key.
inline bool KeyExists(win::HKEY root, const std::u16string& path) {
  Key k;
  return win::RegOpenKeyExW(root, path.c_str(), 0, win::KEY_READ, k.out()) == 0;
}

// Every key below and including `path` (relative path, names as stored) with
// its values by stored name.
using Snapshot = std::map<std::u16string, std::map<std::u16string, Value>>;

inline void SnapshotInto(win::HKEY key, const std::u16string& rel, Snapshot* out) {
  // Makes an entry even for a key without values, so empty keys show up in comparisons.
  auto& values = (*out)[rel];
  char16_t name[1024];
  Bytes data(1 << 16);
  for (uint32_t i = 0;; ++i) {
    // Each call overwrites these capacities with lengths, so they are set anew every round.
    uint32_t cch = 1024, cb = static_cast<uint32_t>(data.size()), type = 0;
    if (win::RegEnumValueW(key, i, name, &cch, nullptr, &type, data.data(), &cb) != 0) break;
    values[std::u16string(name, cch)] = Value{type, Bytes(data.begin(), data.begin() + cb)};
  }
  std::vector<std::u16string> children;
  for (uint32_t i = 0;; ++i) {
    uint32_t cch = 1024;
    if (win::RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != 0) break;
    children.emplace_back(name, cch);
  }
  for (const auto& child : children) {
    Key sub;
    if (win::RegOpenKeyExW(key, child.c_str(), 0, win::KEY_READ, sub.out()) != 0) continue;
    // Paths grow from the empty string: "\Sub", then "\Sub\Deeper".
    SnapshotInto(sub.get(), rel + u"\\" + child, out);
  }
}

// A missing key gives an empty map; an existing empty one gives a single entry named "".
inline Snapshot Take(win::HKEY root, const std::u16string& path) {
  Snapshot s;
  Key k;
  if (win::RegOpenKeyExW(root, path.c_str(), 0, win::KEY_READ, k.out()) == 0) SnapshotInto(k.get(), u"", &s);
  return s;
}

}  // namespace regtest

#endif  // NIMBREL_TESTS_PLATFORM_REGISTRY_REGISTRYTESTHELPERS_H_
