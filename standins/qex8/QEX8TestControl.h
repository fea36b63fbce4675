// Test control of the QEX8SharedExpat stand-in: extra exports, reached by name
// with GetProcAddress on the library's handle.
#ifndef NIMBREL_STANDINS_QEX8_QEX8TESTCONTROL_H_
#define NIMBREL_STANDINS_QEX8_QEX8TESTCONTROL_H_

#include <cstdint>

extern "C" {
// Initialisations not yet terminated.
using QEX8TestInitCountFn = uint32_t (*)();
// Engine parsers made and not yet freed.
using QEX8TestLiveParsersFn = uint64_t (*)();
}

#endif  // NIMBREL_STANDINS_QEX8_QEX8TESTCONTROL_H_
