// The calling contract between the program and the maker's core library
// (QIR) and XML library (QEX8SharedExpat): opaque object types, the lookup
// the core library hands out, and the type of every procedure the program
// calls. Types only; the stand-ins of both libraries build against it too.
#ifndef NIMBREL_RUNTIME_BINDINGS_QIRTYPES_H_
#define NIMBREL_RUNTIME_BINDINGS_QIRTYPES_H_

#include <cstddef>
#include <cstdint>

struct QIRError_;
struct QIRStringAtom_;
struct QIRContainer_;
using QIRErrorRef = QIRError_*;
using QIRStringAtom = QIRStringAtom_*;
using QIRContainer = QIRContainer_*;

// Address of a procedure by (interface, method, proc) name; null when the
// library has none. Safe from any thread.
using QIRLookupProc = void* (*)(const char* interface_name, const char* method_name, const char* proc_name);

// Imports of QIR.dll, by ordinal.
using QIRAttachProc = QIRLookupProc (*)(uintptr_t a, uintptr_t b, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                        uintptr_t c, uint32_t client_count, uintptr_t d);  // ordinal 11
using QIRDetachProc = uint32_t (*)();                                                      // ordinal 4
using QIRHandleProc = void* (*)();                                                         // ordinal 5
constexpr uint16_t kQIROrdinalAttach = 11;
constexpr uint16_t kQIROrdinalDetach = 4;
constexpr uint16_t kQIROrdinalHandle = 5;

// Registration procedures, interface "QIR", method name = proc name. The
// handle of ordinal 5 is the library's lookup, through which a component
// library (the XML library) registers its own interface.
using QIRRegisterProcAddressProc = int32_t (*)(const char* interface_name, const char* method_name,
                                               const char* proc_name, void* address);
using QIRReportErrorProc = void (*)(QIRErrorRef error);
// Drops every procedure of the interface; the unregister counter changes.
using QIRUnregisterInterfaceProc = int32_t (*)(const char* interface_name);
// The counter is written by the library at any time: read it atomically.
using QIRGetUnregisterCountAddrProc = uint32_t* (*)();
using QIRIsMultiThreadedProc = int32_t (*)();

// "QIRContainerInterface". Errors come back as new references (null: none).
using QIRNewContainerProc = QIRContainer (*)();
using QIRCloneContainerProc = QIRContainer (*)(QIRContainer container);
using QIRContainerRefProc = void (*)(QIRContainer container);  // AddRef, Release, DeleteUnownedContainer
using QIRDecrementWithoutDeleteProc = uint32_t (*)(QIRContainer container);
using QIRRegisterInterfaceProc = QIRErrorRef (*)(QIRContainer container, const char* interface_name);
// Adds a method to the container for GetMethod to find.
using QIRRegisterInstanceProc = QIRErrorRef (*)(QIRContainer container, QIRStringAtom method, QIRStringAtom proc,
                                                void* address);
// A missing method: an error unless `not_required`, which answers null.
using QIRGetMethodProc = QIRErrorRef (*)(void** address, QIRContainer container, QIRStringAtom method,
                                         QIRStringAtom proc, uint8_t not_required);
using QIRGetInstanceProc = void* (*)(QIRContainer container, QIRStringAtom interface_name);
using QIRNGetInstanceProc = void* (*)(QIRContainer container, uint32_t index);
using QIRGetSignatureProc = uint32_t (*)(QIRContainer container);
using QIRGetRefCountAddrProc = uint32_t* (*)(QIRContainer container);
using QIRGetOffsetToPrimaryInstProc = int32_t (*)();

// "QIRErrorInterface". NewError answers a new reference; GetCoreError a
// borrowed one; message and component atoms belong to the error.
using QIRNewErrorProc = QIRErrorRef (*)(const char* message, const char* component, uint32_t id, uintptr_t word1,
                                        uintptr_t word2);
using QIRGetCoreErrorProc = QIRErrorRef (*)(uint32_t index);
using QIRErrorRefProc = void (*)(QIRErrorRef error);  // AddRef, Release
using QIRErrorAtomProc = QIRStringAtom (*)(QIRErrorRef error);  // GetErrorMessage, GetComponent
// The error's id when its component is `component`, else 0.
using QIRErrorGetIDProc = uint32_t (*)(QIRErrorRef error, const char* component);
using QIRGetErrorInfoProc = void (*)(QIRErrorRef error, uintptr_t* word1, uintptr_t* word2);

// "QIRStringInterface": interned, counted texts. NewStringAtom answers null
// when it cannot make one.
using QIRNewStringAtomProc = QIRStringAtom (*)(const char* text);
using QIRStringAtomRefProc = void (*)(QIRStringAtom atom);  // DeleteStringAtom, AddRef
using QIRGetCStringProc = const char* (*)(QIRStringAtom atom);

// "QIRMemoryInterface".
using QIRMemAllocProc = void* (*)(size_t size);
using QIRMemReallocProc = void* (*)(void* block, size_t size);
using QIRMemFreeProc = void (*)(void* block);
using QIRMemGetBlockSizeProc = size_t (*)(void* block);

// Imports of QEX8SharedExpat.dll, by ordinal. Initialise takes the handle of
// QIR ordinal 5 and the version in the form 0xMMmmpp00 (major in the top byte).
using QEX8InitializeProc = int32_t (*)(void* core_handle, uint32_t version, uint32_t* out);  // ordinal 1
using QEX8TerminateProc = int32_t (*)();                                                     // ordinal 2
constexpr uint16_t kQEX8OrdinalInitialize = 1;
constexpr uint16_t kQEX8OrdinalTerminate = 2;
constexpr uint32_t kQEX8Version = 0x6000000;

// "ZQEX8ExpatInterface" procedures the program calls; they behave as the
// expat functions of the same names.
struct QEX8Parser_;
using QEX8Parser = QEX8Parser_*;
using QEX8StartElementHandler = void (*)(void* user_data, const char* name, const char** attributes);
using QEX8EndElementHandler = void (*)(void* user_data, const char* name);
using QEX8CharacterDataHandler = void (*)(void* user_data, const char* text, int length);
using QEX8ParseProc = int (*)(QEX8Parser parser, const char* data, int length, int is_final);  // 1: done
using QEX8ParserCreateProc = QEX8Parser (*)(const char* encoding);
using QEX8ParserFreeProc = void (*)(QEX8Parser parser);
using QEX8SetUserDataProc = void (*)(QEX8Parser parser, void* user_data);
using QEX8SetCharacterDataHandlerProc = void (*)(QEX8Parser parser, QEX8CharacterDataHandler handler);
using QEX8SetElementHandlerProc = void (*)(QEX8Parser parser, QEX8StartElementHandler start,
                                           QEX8EndElementHandler end);
// A handler failed: the parse in progress stops and answers failure.
using QEX8SetUserHandlerErrorProc = void (*)(QEX8Parser parser);

#endif  // NIMBREL_RUNTIME_BINDINGS_QIRTYPES_H_
