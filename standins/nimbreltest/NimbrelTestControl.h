// Test control of the NimbrelTest stand-in: extra exports, reached by name
// with GetProcAddress on the library's handle.
#ifndef NIMBREL_STANDINS_NIMBRELTEST_NIMBRELTESTCONTROL_H_
#define NIMBREL_STANDINS_NIMBRELTEST_NIMBRELTESTCONTROL_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

extern "C" {
// What the flag exports answer from now on (defaults 1, 0, 0, 1).
using NimbrelTestSetFlagsFn = void (*)(uint16_t automation, uint16_t public_link, uint32_t public_link_value,
                                       uint16_t internet);
// Calls the registered test-command callback as the library would; a null
// `name` passes a null command name. UINT64_MAX when nothing is registered.
using NimbrelTestExecuteFn = uint64_t (*)(const char* name, uint64_t argument,
                                          std::map<std::string, std::string>* results);
// Copies the record of export calls so far (one line each) into `buffer`
// (NUL-ended, cut to `size`) and clears it; answers its full length.
using NimbrelTestTakeLogFn = size_t (*)(char* buffer, size_t size);
}

#endif  // NIMBREL_STANDINS_NIMBRELTEST_NIMBRELTESTCONTROL_H_
