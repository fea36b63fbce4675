// The current user's data-protection key (see dpapi.h for where it lives and
// what is refused). Wiped when the object goes.
#ifndef NIMBREL_PLATFORM_DPAPI_USERKEY_H_
#define NIMBREL_PLATFORM_DPAPI_USERKEY_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbrel::platform {

class UserKey {
 public:
  static constexpr size_t kSize = 32;

  UserKey() = default;
  ~UserKey();
  UserKey(const UserKey&) = delete;
  UserKey& operator=(const UserKey&) = delete;

  // Reads the key, making it first when there is none. A Windows error code.
  uint32_t Load();
  const unsigned char* data() const { return key_; }

  // $XDG_CONFIG_HOME/brevant/dpapi.key, or the ~/.config form; empty when no
  // home folder is known.
  static std::string Path();

 private:
  unsigned char key_[kSize] = {};
};

}  // namespace nimbrel::platform

#endif  // NIMBREL_PLATFORM_DPAPI_USERKEY_H_
