/*
 * Keeps the process's one binding to QIR.dll: four procedure tables, the lookup, the unregister
 * counter's address, two core errors and a client count, written under g_mutex once the program
 * runs. An attach calls the library and hands the lookup it answers to Bind, which fills the
 * tables in a fixed order and sets g_bound last; a refusal or an exception on the way goes through
 * AbandonBind. A detach first unwinds through Unbind, then empties the tables, and only then calls
 * the library's own detach. Readers load the atomics and table slots without the lock.
 */
#include "runtime/bindings/QIRBinding.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/bindings/CQIRError.h"
#include "runtime/bindings/ImportedLibrary.h"
#include "runtime/bindings/LazyTerminate.h"

namespace QIR_T_NMT {
namespace {

// The rows must stay in the order of ContainerSlot, since a slot number indexes both: GetMethod is
// row 9 and kGetMethod is 9. The table's constructor checks the number of rows at compile time but
// not their order. The three lists below pair with their enums in the same way.
constexpr ProcName kContainerNames[] = {
    {"NewFullContainer", "QIRNewFullContainerV5Proc"},
    {"NewContainer", "QIRNewContainerV2Proc"},
    {"CloneContainer", "QIRCloneContainerProc"},
    {"AddRef", "QIRAddRefContainerV2Proc"},
    {"Release", "QIRReleaseContainerProc"},
    {"DecrementWithoutDelete", "QIRDecrementWithoutDeleteProc"},
    {"DeleteUnownedContainer", "QIRDeleteUnownedContainerProc"},
    {"RegisterInterface", "QIRRegisterInterfaceV2Proc"},
    {"RegisterInstance", "QIRRegisterInstanceV2Proc"},
    {"GetMethod", "QIRGetMethodV3Proc"},
    {"GetParentMethod", "QIRGetParentMethodV2Proc"},
    {"GetInstance", "QIRGetInstanceProc"},
    {"NGetInstance", "QIRNGetInstanceProc"},
    {"GetSignature", "QIRGetSignatureProc"},
    {"DebugGetRefCountAddr", "QIRGetRefCountAddrProc"},
    {"GetOffsetToPrimaryInstance", "QIRGetOffsetToPrimaryInstProc"},
};
constexpr ProcName kErrorNames[] = {
    {"NewError", "QIRNewErrorProc"},
    {"GetCoreError", "QIRGetCoreErrorProc"},
    {"AddRef", "QIRErrorAddRefProcV2"},
    {"Release", "QIRErrorReleaseProc"},
    {"GetErrorMessage", "QIRErrorGetMessageProc"},
    {"GetComponent", "QIRErrorGetComponentProc"},
    {"GetID", "QIRErrorGetIDProc"},
    {"GetErrorInfo", "QIRGetErrorInfoProc"},
};
constexpr ProcName kStringNames[] = {
    {"NewStringAtom", "QIRNewStringAtomProc"},
    {"DeleteStringAtom", "QIRDeleteStringAtomProc"},
    {"GetCString", "QIRGetCStringProc"},
    {"AddRef", "QIRAddRefStringAtomProc"},
};
constexpr ProcName kMemoryNames[] = {
    {"Alloc", "QIRMemAllocProc"},
    {"Realloc", "QIRMemReallocProc"},
    {"Free", "QIRMemFreeProc"},
    {"GetBlockSize", "QIRMemGetBlockSizeProc"},
};
// Looked up with interface "QIR", method = proc. All must exist.
constexpr const char* kRegistrationNames[] = {"QIRRegisterProcAddress", "QIRReportError", "QIRUnregisterInterface",
                                              "QIRGetUnregisterCountAddr", "QIRIsMultiThreaded"};
// Index of QIRGetUnregisterCountAddr in kRegistrationNames; it must move with that name.
constexpr size_t kGetUnregisterCountAddr = 3;

// Constant-initialised: empty before any code of the program runs.
ContainerTable g_container("QIRContainerInterface", kContainerNames);
ErrorTable g_error("QIRErrorInterface", kErrorNames);
StringTable g_string("QIRStringInterface", kStringNames);
MemoryTable g_memory("QIRMemoryInterface", kMemoryNames);

ImportedLibrary g_library(u"QIR.dll");
std::mutex g_mutex;

// Written under g_mutex; atomic because other threads read them.
std::atomic<QIRLookupProc> g_lookup{nullptr};
std::atomic<uint32_t*> g_counter_address{nullptr};
std::atomic<bool> g_throw_on_missing{false};
std::atomic<bool> g_bound{false};
std::atomic<int32_t> g_offset_to_primary{0};
std::atomic<uint32_t> g_client_count{0};
void* g_registration[5] = {};  // looked up and kept; only the counter address is used

// The library's core errors 0 and 1 while bound.
CQIRError g_core_error0;
CQIRError g_core_error1;

// Writes the slots without marking the tables filled, so IsCurrent stays false and the next bind
// looks every slot up over these. Each cast names the NoOp overload that fits the slot.
void InstallNoOps() {
  g_container.Set<QIRContainerRefProc>(kContainerRelease, static_cast<void (*)(QIRContainer)>(&NoOp));
  g_error.Set<QIRErrorRefProc>(kErrorAddRef, static_cast<void (*)(QIRErrorRef)>(&NoOp));
  g_error.Set<QIRErrorRefProc>(kErrorRelease, static_cast<void (*)(QIRErrorRef)>(&NoOp));
  g_string.Set<QIRStringAtomRefProc>(kDeleteStringAtom, static_cast<void (*)(QIRStringAtom)>(&NoOp));
  g_memory.Set<QIRMemFreeProc>(kFree, static_cast<void (*)(void*)>(&NoOp));
}

// At load time the release slots already hold NoOp, so that objects let go
// before any bind do nothing.
const bool g_noops_at_load = (InstallNoOps(), true);

template <typename Table>
bool Refresh(Table& table, QIRLookupProc lookup, uint32_t counter) {
  // A table filled at counter 7 is kept while the counter reads 7 and looked up again at 8. After
  // MarkUnfilled it is filled again even if the counter has not moved.
  return table.IsCurrent(counter) || table.Fill(lookup, counter);
}

// Ready check of the lazy-terminate list, head first; on a refusal the
// elements already asked are terminated.
bool ReadyCheckAll() {
  // A copy of the list, so the indexes used for the undo below stay fixed while elements run.
  // g_mutex is held and is not recursive, so a ReadyCheck or Terminate that locks BindingMutex
  // would deadlock.
  std::vector<LazyTerminate*> elements = LazyTerminate::Elements();
  for (size_t i = 0; i < elements.size(); ++i) {
    LazyTerminate* e = elements[i];
    // The default order 8 and 65000 are asked; -1 and 65001 are passed over.
    if (e->order() < 0 || e->order() >= LazyTerminate::kOrderLimit) continue;
    bool ready = false;
    try {
      ready = e->ReadyCheck();
    } catch (...) {
      // An exception counts as a refusal.
      ready = false;
    }
    if (ready) continue;
    // A refusal at index 2 terminates elements 0 and 1 but not 2 itself. The order test is
    // repeated so that elements that were never asked are left alone, and exceptions are dropped
    // so that the rest still get their turn.
    for (size_t j = 0; j < i; ++j) {
      LazyTerminate* before = elements[j];
      if (before->order() < 0 || before->order() >= LazyTerminate::kOrderLimit) continue;
      try {
        before->Terminate();
      } catch (...) {
      }
    }
    return false;
  }
  return true;
}

// Steps of a bind after "already bound" and "no lookup"; g_mutex is held.
bool BindSteps(QIRLookupProc lookup) {
  for (size_t i = 0; i < 5; ++i) {
    g_registration[i] = lookup("QIR", kRegistrationNames[i], kRegistrationNames[i]);
    if (g_registration[i] == nullptr) return false;
  }
  auto counter_address = reinterpret_cast<QIRGetUnregisterCountAddrProc>(g_registration[kGetUnregisterCountAddr]);
  // Must come before UnregisterCount below, which reads through this address.
  g_counter_address.store(counter_address(), std::memory_order_release);
  g_throw_on_missing.store(false, std::memory_order_release);
  if (kInterfaceVersion != 13) return false;
  // Read once, before the fills. If the library unregisters something meanwhile, the tables carry
  // the older value and no longer count as current.
  const uint32_t counter = UnregisterCount();

  if (!Refresh(g_container, lookup, counter)) throw CQIRError("Missing Interface", "QIR");
  // The slot cannot be null here, because Refresh answers true only for a table with every slot
  // found.
  g_offset_to_primary.store(g_container.Get<QIRGetOffsetToPrimaryInstProc>(kGetOffsetToPrimaryInstance)(),
                            std::memory_order_relaxed);

  if (!Refresh(g_error, lookup, counter)) return false;
  auto core_error = g_error.Get<QIRGetCoreErrorProc>(kGetCoreError);
  g_core_error0.Assign(core_error(0));
  g_core_error1.Assign(core_error(1));
  // Only core error 0 is required; a null core error 1 does not fail the bind.
  if (g_core_error0.GetReference() == nullptr) return false;

  if (!Refresh(g_string, lookup, counter)) return false;
  if (!Refresh(g_memory, lookup, counter)) throw CQIRError("Missing Interface", "QIR");

  // Set before the ready check, so that elements asked there already see ThrowOnMissing as true.
  g_throw_on_missing.store(true, std::memory_order_release);
  return ReadyCheckAll();
}

// A failed bind leaves nothing bound behind it. The tables keep their slots
// (marked unfilled), so the error being thrown can still be read and released.
void AbandonBind() {
  // g_bound needs no reset, since Bind sets it only after every step has succeeded.
  g_container.MarkUnfilled();
  g_error.MarkUnfilled();
  g_string.MarkUnfilled();
  g_memory.MarkUnfilled();
  g_throw_on_missing.store(false, std::memory_order_release);
  g_core_error0.Assign(nullptr);
  g_core_error1.Assign(nullptr);
  g_lookup.store(nullptr, std::memory_order_release);
}

bool Bind(QIRLookupProc lookup) {
  // A binding in place is kept and the new lookup is not looked at.
  if (g_bound.load(std::memory_order_acquire)) return true;
  if (lookup == nullptr) return false;
  // Stored before the steps run, so that code called from them, such as a ReadyCheck, can read it
  // through BoundLookup.
  g_lookup.store(lookup, std::memory_order_release);
  bool ok = false;
  try {
    ok = BindSteps(lookup);
  } catch (...) {
    AbandonBind();
    throw;
  }
  if (!ok) {
    AbandonBind();
    return false;
  }
  g_bound.store(true, std::memory_order_release);
  return true;
}

void Unbind() {
  if (!g_bound.load(std::memory_order_acquire)) return;
  // Cleared first, while the slots and the lookup still stand, so that the elements can call the
  // library as they let go.
  g_bound.store(false, std::memory_order_release);
  // Unlike the ready check, this takes every element whatever its order. An exception from one
  // does not keep the others from being terminated.
  for (LazyTerminate* e : LazyTerminate::Elements()) {
    try {
      e->Terminate();
    } catch (...) {
    }
  }
  g_core_error0.Assign(nullptr);
  g_core_error1.Assign(nullptr);
  g_container.MarkUnfilled();
  g_error.MarkUnfilled();
  g_string.MarkUnfilled();
  g_memory.MarkUnfilled();
  g_throw_on_missing.store(false, std::memory_order_release);
  g_lookup.store(nullptr, std::memory_order_release);
}

}  // namespace

ContainerTable& ContainerProcs() { return g_container; }
ErrorTable& ErrorProcs() { return g_error; }
StringTable& StringProcs() { return g_string; }
MemoryTable& MemoryProcs() { return g_memory; }

void NoOp(QIRContainer) {}
void NoOp(QIRErrorRef) {}
void NoOp(QIRStringAtom) {}
void NoOp(void*) {}

std::mutex& BindingMutex() { return g_mutex; }
QIRLookupProc BoundLookup() { return g_lookup.load(std::memory_order_acquire); }
bool ThrowOnMissing() { return g_throw_on_missing.load(std::memory_order_acquire); }
int32_t OffsetToPrimaryInstance() { return g_offset_to_primary.load(std::memory_order_relaxed); }
uint32_t ClientCount() { return g_client_count.load(std::memory_order_relaxed); }

uint32_t UnregisterCount() {
  uint32_t* address = g_counter_address.load(std::memory_order_acquire);
  // The counter is a plain uint32_t owned by the library, so the compiler builtin gives the atomic
  // read that std::atomic would give on an object of our own.
  return address == nullptr ? kNoUnregisterCounter : __atomic_load_n(address, __ATOMIC_ACQUIRE);
}

void* GetCoreLibraryHandle() {
  auto handle = reinterpret_cast<QIRHandleProc>(g_library.GetOrdinal(kQIROrdinalHandle));
  return handle != nullptr ? handle() : nullptr;
}

void ThrowLibraryError(QIRErrorRef error) {
  // Taken over before any test, so the reference has an owner on both ways out of this function.
  CQIRError wrapped = CQIRError::Adopt(error);
  auto get_component = g_error.Get<QIRErrorAtomProc>(kGetComponent);
  auto get_id = g_error.Get<QIRErrorGetIDProc>(kGetID);
  auto get_text = g_string.Get<QIRGetCStringProc>(kGetCString);
  // If any of the three procedures is missing, the error cannot be classified and goes out as
  // CQIRError.
  if (error != nullptr && get_component != nullptr && get_id != nullptr && get_text != nullptr) {
    QIRStringAtom component = get_component(error);
    const char* text = component != nullptr ? get_text(component) : nullptr;
    // Component "ZUQ" with id 1 becomes std::bad_alloc; "ZUQ" with id 2, or another component, is
    // thrown as the wrapped error. The component atom belongs to the error and is not deleted
    // here.
    if (text != nullptr && std::strcmp(text, "ZUQ") == 0 && get_id(error, "ZUQ") == 1) throw std::bad_alloc();
  }
  throw wrapped;
}

QIRStringAtom NewStringAtom(const char* text) {
  auto make = g_string.Get<QIRNewStringAtomProc>(kNewStringAtom);
  // A missing procedure and a library that answers null end the same way, in std::bad_alloc.
  QIRStringAtom atom = make != nullptr ? make(text) : nullptr;
  if (atom == nullptr) throw std::bad_alloc();
  return atom;
}

void DeleteStringAtom(QIRStringAtom atom) {
  if (atom == nullptr) return;
  // After a detach the slot holds NoOp, so an atom deleted late does not reach the library.
  if (auto release = g_string.Get<QIRStringAtomRefProc>(kDeleteStringAtom)) release(atom);
}

}  // namespace QIR_T_NMT

using namespace QIR_T_NMT;

QIRLookupProc QIRClientAttach(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto attach = reinterpret_cast<QIRAttachProc>(g_library.GetOrdinal(kQIROrdinalAttach));
  if (attach == nullptr) return nullptr;
  const uint32_t count = g_client_count.load(std::memory_order_relaxed) + 1;
  // The count stays raised when the bind below fails or throws, so a later QIRClientDetach still
  // gets past its zero test and calls ordinal 4. The first attach passes 1.
  g_client_count.store(count, std::memory_order_relaxed);
  QIRLookupProc lookup = attach(a, b, 0, 0, 0, 0, c, count, d);
  if (!Bind(lookup)) return nullptr;
  return lookup;
}

void QIRClientDetach() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_client_count.load(std::memory_order_relaxed) == 0) return;
  Unbind();
  // Back to the load-time state: nothing is reached through a table of a
  // client that is gone, releases made later do nothing, and the next bind
  // fills every table again.
  g_container.Clear();
  g_error.Clear();
  g_string.Clear();
  g_memory.Clear();
  InstallNoOps();
  auto detach = reinterpret_cast<QIRDetachProc>(g_library.GetOrdinal(kQIROrdinalDetach));
  // The library's answer replaces the count instead of a local decrement; without the ordinal the
  // count goes to 0.
  g_client_count.store(detach != nullptr ? detach() : 0, std::memory_order_relaxed);
}
