// Header names compare as the C runtime's tolower of each byte; a name that
// is a prefix of another sorts first. Names differing only in letter case
// are one key; a walk yields the headers sorted that way, which is the
// order they are sent in.
#ifndef NIMBREL_NETWORK_HTTP_HTTPHEADERMAP_H_
#define NIMBREL_NETWORK_HTTP_HTTPHEADERMAP_H_

#include <cctype>
#include <map>
#include <string>

namespace nuvra::network {

struct StringCaseInsensitiveCompare {
  bool operator()(const std::string& a, const std::string& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      int x = std::tolower(static_cast<unsigned char>(a[i]));
      int y = std::tolower(static_cast<unsigned char>(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

// Name to value, both UTF-8.
using HttpHeaderMap = std::map<std::string, std::string, StringCaseInsensitiveCompare>;

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_HTTPHEADERMAP_H_
