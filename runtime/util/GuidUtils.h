// UUID text: version 4 (random), lower-case 8-4-4-4-12, 36 characters.
#ifndef NIMBREL_RUNTIME_UTIL_GUIDUTILS_H_
#define NIMBREL_RUNTIME_UTIL_GUIDUTILS_H_

#include <string>

// A new UUID; never the all-zero one. Safe from any thread.
std::string CreateGuidString();
// One UUID made on the first call and returned by every later call.
std::string GetProcessGuidString();

#endif  // NIMBREL_RUNTIME_UTIL_GUIDUTILS_H_
