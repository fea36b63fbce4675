// Sets (or unsets, for null) an environment variable for a scope, and puts
// back what was there before.
#ifndef NIMBREL_TESTS_SUPPORT_SCOPEDENV_H_
#define NIMBREL_TESTS_SUPPORT_SCOPEDENV_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace nimbrel::test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() { old_ ? setenv(name_.c_str(), old_->c_str(), 1) : unsetenv(name_.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace nimbrel::test

#endif  // NIMBREL_TESTS_SUPPORT_SCOPEDENV_H_
