// The client side of the maker's core library QIR.dll: attach and detach, the
// proc tables of its core interfaces, and the binding state that other tables
// (the XML engine's, CQEX8ExpatHelper.h) fill against. QIR.dll is imported by
// ordinal from the folder of the module holding this code (ImportedLibrary.h).
//
// Bind (inside the first attach): the five registration procedures, then the
// container, error, string and memory tables, each filled when unfilled or
// stale (the library's unregister counter moved), then the ready check of the
// lazy-terminate list (LazyTerminate.h). A missing container or memory
// procedure throws QIR_T_NMT::CQIRError "Missing Interface"; a missing error
// or string procedure, or a failed ready check, fails the bind quietly. A
// failed bind leaves the binding unbound. Once the core tables are in place
// (the throwing phase), a later fill that meets a missing procedure throws
// CQIRError with an empty message and component "QIR".
//
// Unbind (inside detach): terminate every lazy-terminate element, drop the
// two core errors, mark every table unfilled and forget the lookup. Detach
// then empties the core tables but for the NoOp release slots, as at load
// time, so a later attach fills them all again whatever the counter says.
//
// Attach, detach and every fill hold one process-wide mutex; calls through
// filled tables take no lock.
#ifndef NIMBREL_RUNTIME_BINDINGS_QIRBINDING_H_
#define NIMBREL_RUNTIME_BINDINGS_QIRBINDING_H_

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "runtime/bindings/QIRProcTable.h"
#include "runtime/bindings/QIRTypes.h"

// Adds a client: ordinal 11 with (a, b, 0, 0, 0, 0, c, new client count, d),
// then binds with the lookup it answers. The lookup when bound, else null
// (also when QIR.dll is not there). While bound, a further attach counts and
// calls ordinal 11 again but binds nothing. Throws QIR_T_NMT::CQIRError for a
// missing container or memory procedure.
QIRLookupProc QIRClientAttach(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);

// Unbinds, empties the core tables but for the empty function NoOp in the
// release slots (container Release, error AddRef and Release, string
// DeleteStringAtom, memory Free), so that objects let go late during exit do
// nothing, and stores ordinal 4's answer as the client count. Does nothing
// when no client is attached.
void QIRClientDetach();

namespace QIR_T_NMT {

constexpr uint32_t kInterfaceVersion = 13;
constexpr uint32_t kNoUnregisterCounter = 0xFFFFFFFF;

enum ContainerSlot : size_t {
  kNewFullContainer,
  kNewContainer,
  kCloneContainer,
  kContainerAddRef,
  kContainerRelease,
  kDecrementWithoutDelete,
  kDeleteUnownedContainer,
  kRegisterInterface,
  kRegisterInstance,
  kGetMethod,
  kGetParentMethod,
  kGetInstance,
  kNGetInstance,
  kGetSignature,
  kDebugGetRefCountAddr,
  kGetOffsetToPrimaryInstance,
  kContainerSlots
};
enum ErrorSlot : size_t {
  kNewError,
  kGetCoreError,
  kErrorAddRef,
  kErrorRelease,
  kGetErrorMessage,
  kGetComponent,
  kGetID,
  kGetErrorInfo,
  kErrorSlots
};
enum StringSlot : size_t { kNewStringAtom, kDeleteStringAtom, kGetCString, kStringAddRef, kStringSlots };
enum MemorySlot : size_t { kAlloc, kRealloc, kFree, kGetBlockSize, kMemorySlots };

using ContainerTable = QIRProcTable<kContainerSlots>;
using ErrorTable = QIRProcTable<kErrorSlots>;
using StringTable = QIRProcTable<kStringSlots>;
using MemoryTable = QIRProcTable<kMemorySlots>;
ContainerTable& ContainerProcs();
ErrorTable& ErrorProcs();
StringTable& StringProcs();
MemoryTable& MemoryProcs();

// The empty procedures of the release slots, before any bind and after detach.
void NoOp(QIRContainer container);
void NoOp(QIRErrorRef error);
void NoOp(QIRStringAtom atom);
void NoOp(void* block);

// Held around attach, detach and every table fill.
std::mutex& BindingMutex();
// The lookup while bound (or while a bind runs); null otherwise. Read it under
// BindingMutex to fill a table.
QIRLookupProc BoundLookup();
// Set from the moment the core tables are in place until unbind.
bool ThrowOnMissing();
// The library's unregister counter now; kNoUnregisterCounter without one.
uint32_t UnregisterCount();
// What GetOffsetToPrimaryInstance answered at the last bind.
int32_t OffsetToPrimaryInstance();
// The attach count as this side keeps it.
uint32_t ClientCount();
// QIR.dll ordinal 5; null without the library.
void* GetCoreLibraryHandle();

// Raises the library's error `error` (a reference the caller hands over):
// std::bad_alloc for component "ZUQ" id 1, which means out of memory,
// CQIRError otherwise.
[[noreturn]] void ThrowLibraryError(QIRErrorRef error);

// String atoms through the string table; NewStringAtom throws std::bad_alloc
// when no atom can be made, DeleteStringAtom ignores null.
QIRStringAtom NewStringAtom(const char* text);
void DeleteStringAtom(QIRStringAtom atom);

}  // namespace QIR_T_NMT

#endif  // NIMBREL_RUNTIME_BINDINGS_QIRBINDING_H_
