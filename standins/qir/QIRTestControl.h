// Test control of the QIR stand-in: extra exports, reached by name with
// GetProcAddress on the library's handle. Not part of the library's contract
// with the program.
#ifndef NIMBREL_STANDINS_QIR_QIRTESTCONTROL_H_
#define NIMBREL_STANDINS_QIR_QIRTESTCONTROL_H_

#include <cstdint>

extern "C" {
// Lookups of (interface, proc) answer null until RestoreProcs.
using QIRTestDropProcFn = void (*)(const char* interface_name, const char* proc_name);
using QIRTestRestoreProcsFn = void (*)();
// Changes the unregister counter, as unregistering an interface would.
using QIRTestBumpUnregisterCountFn = void (*)();
// Lookups answered so far for that interface (null: all interfaces).
using QIRTestLookupCountFn = uint64_t (*)(const char* interface_name);
// Clients attached (ordinal 11 adds one, ordinal 4 takes one off).
using QIRTestClientCountFn = uint32_t (*)();
// Live error objects (core errors not counted), string atoms, containers.
using QIRTestLiveFn = uint64_t (*)();
// Non-zero: ordinal 11 answers no lookup.
using QIRTestRefuseAttachFn = void (*)(int refuse);
}

#endif  // NIMBREL_STANDINS_QIR_QIRTESTCONTROL_H_
