// Stand-in of the maker's core library QIR.dll: client attach and detach by
// ordinal, one lookup by (interface, method, proc) name over its own core
// interfaces and the interfaces that component libraries register, counted
// error objects, interned string atoms, containers and memory blocks.
//
// Its state lives on the heap and is never destroyed: the program releases
// objects and detaches during its own exit, after this library's static
// destructors would have run.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "runtime/bindings/QIRTypes.h"
#include "standins/qir/QIRTestControl.h"

// Hands out function addresses by name and implements the functions behind the core names. A
// client gets the Lookup function from Ordinal11, a component library gets the same one from
// Ordinal5 and uses it to find RegisterProcAddress, whose entries Lookup then serves after its
// fixed table. Errors, atoms and containers are counted objects whose counts change under the
// single mutex in State. That mutex is not recursive, so MakeError, which takes it, must be called
// without holding it. The QIRTest_ exports read the counters and change what Lookup and Ordinal11
// answer.
#define QIR_EXPORT extern "C" __attribute__((visibility("default")))

struct QIRStringAtom_ {
  // For an interned atom this is also its key in State::atoms, so it must not change while the
  // atom lives.
  std::string text;
  uint32_t refs = 1;
  bool interned = true;  // false: part of an error object, which owns it
};

// The two atoms are members, not pointers: they share the error's lifetime and have no allocation
// of their own.
struct QIRError_ {
  uint32_t refs = 1;
  bool core = false;  // core errors live as long as the library
  QIRStringAtom_ message;
  QIRStringAtom_ component;
  // Meaningful only together with the component; ErrorGetID compares that first.
  uint32_t id = 0;
  uintptr_t word1 = 0;
  uintptr_t word2 = 0;
};

struct QIRContainer_ {
  uint32_t refs = 1;
  std::set<std::string> interfaces;
  // Keyed by (method, proc) without an interface name, so the same pair registered for two
  // interfaces is one entry. The container does not own the addresses.
  std::map<std::pair<std::string, std::string>, void*> methods;
};

namespace {

using Key = std::tuple<std::string, std::string, std::string>;

struct State {
  std::mutex mutex;
  // Entries from component libraries. Null addresses are refused on the way in, so a null from
  // Lookup is never a stored value.
  std::map<Key, void*> registered;
  // Pairs of (interface, proc) that Lookup must deny; the method name plays no part.
  std::set<std::pair<std::string, std::string>> dropped;
  // Holds one atom per distinct text. An entry exists exactly as long as its atom has references.
  std::map<std::string, QIRStringAtom_*> atoms;
  std::map<std::string, uint64_t> lookups;
  uint64_t all_lookups = 0;
  uint32_t clients = 0;
  uint64_t live_errors = 0;
  uint64_t live_containers = 0;
  bool refuse_attach = false;
  // Kept inside State, so their addresses stay fixed and they are never deleted one by one.
  QIRError_ core_errors[2];
};

// The lambda fills in the core errors during the static's one-time initialisation, so no thread
// can see them half built. Index and id agree: core error 1 has id 1 and component "ZUQ".
State& S() {
  static State* state = [] {
    auto* s = new State;
    const char* messages[2] = {"QIR core error", "QIR out of memory"};
    const char* components[2] = {"QIR", "ZUQ"};
    for (uint32_t i = 0; i < 2; ++i) {
      QIRError_& e = s->core_errors[i];
      // Makes ErrorAddRef and ErrorRelease skip this object. Without it a last release would call
      // delete on a member of State.
      e.core = true;
      e.message.text = messages[i];
      e.message.interned = false;
      e.component.text = components[i];
      e.component.interned = false;
      e.id = i;
    }
    return s;
  }();
  return *state;
}

uint32_t g_unregister_count = 0;  // read by clients with atomic loads

QIRLookupProc LookupProc();

// Returns an error with one reference, which belongs to the caller. Null texts become empty
// strings, so the getters always have an atom to return.
QIRErrorRef MakeError(const char* message, const char* component, uint32_t id, uintptr_t word1, uintptr_t word2) {
  auto* e = new QIRError_;
  e->message.text = message != nullptr ? message : "";
  e->message.interned = false;
  e->component.text = component != nullptr ? component : "";
  e->component.interned = false;
  e->id = id;
  e->word1 = word1;
  e->word2 = word2;
  // Locks only for the counter. A caller already holding the mutex would deadlock here, which is
  // why the container functions check their arguments before locking.
  std::lock_guard<std::mutex> lock(S().mutex);
  ++S().live_errors;
  return e;
}

// --- registration, interface "QIR"
int32_t RegisterProcAddress(const char* interface_name, const char* method, const char* proc, void* address) {
  if (interface_name == nullptr || method == nullptr || proc == nullptr || address == nullptr) return 0;
  std::lock_guard<std::mutex> lock(S().mutex);
  // Registering the same three names again replaces the address. A triple that also stands in
  // kBuiltins is stored but stays hidden, as Lookup tries that table first.
  S().registered[Key(interface_name, method, proc)] = address;
  return 1;
}
void ReportError(QIRErrorRef) {}
// Affects registered entries only; the built-in interfaces cannot be removed. The counter moves
// even if no entry matched.
int32_t UnregisterInterface(const char* interface_name) {
  if (interface_name == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    auto& r = S().registered;
    // erase returns the following iterator; advancing the erased one instead would be undefined
    // behaviour.
    for (auto it = r.begin(); it != r.end();) it = std::get<0>(it->first) == interface_name ? r.erase(it) : ++it;
  }
  // Counted after the entries are gone, so a client that sees the new value and looks up again no
  // longer finds the old addresses.
  __atomic_fetch_add(&g_unregister_count, 1, __ATOMIC_ACQ_REL);
  return 1;
}
// Clients poll this address instead of calling in, so the counter must stay at one place for the
// library's lifetime.
uint32_t* GetUnregisterCountAddr() { return &g_unregister_count; }
int32_t IsMultiThreaded() { return 1; }

// --- "QIRContainerInterface"
QIRContainer NewContainer() {
  std::lock_guard<std::mutex> lock(S().mutex);
  ++S().live_containers;
  return new QIRContainer_;
}
// The lock keeps the source's set and map still while they are copied. Method addresses are copied
// as they are, so both containers point at the same targets.
QIRContainer CloneContainer(QIRContainer c) {
  if (c == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(S().mutex);
  ++S().live_containers;
  auto* copy = new QIRContainer_(*c);
  // The copy constructor copied the source's count too. A source with 3 references must still give
  // a clone with 1, or the clone's only owner could never free it.
  copy->refs = 1;
  return copy;
}
// The caller must hold the mutex. The reference count is not looked at; that decision lies with
// the caller.
void DeleteContainerLocked(QIRContainer c) {
  --S().live_containers;
  delete c;
}
void AddRefContainer(QIRContainer c) {
  if (c == nullptr) return;
  std::lock_guard<std::mutex> lock(S().mutex);
  ++c->refs;
}
void ReleaseContainer(QIRContainer c) {
  if (c == nullptr) return;
  std::lock_guard<std::mutex> lock(S().mutex);
  if (--c->refs == 0) DeleteContainerLocked(c);
}
// Stops at 0 and leaves the container alive, so the caller must finish with
// DeleteUnownedContainer. ReleaseContainer would not do: it would take the count from 0 to
// 4294967295 and delete nothing.
uint32_t DecrementWithoutDelete(QIRContainer c) {
  if (c == nullptr) return 0;
  std::lock_guard<std::mutex> lock(S().mutex);
  if (c->refs > 0) --c->refs;
  return c->refs;
}
// Deletes whatever the count says, so no other holder may still use the pointer.
void DeleteUnownedContainer(QIRContainer c) {
  if (c == nullptr) return;
  std::lock_guard<std::mutex> lock(S().mutex);
  DeleteContainerLocked(c);
}
// As in the functions below that return an error reference, null means success and anything else
// is a new error the caller must release.
QIRErrorRef RegisterInterface(QIRContainer c, const char* interface_name) {
  if (c == nullptr || interface_name == nullptr) return MakeError("Bad Argument", "QIR", 3, 0, 0);
  std::lock_guard<std::mutex> lock(S().mutex);
  c->interfaces.insert(interface_name);
  return nullptr;
}
QIRErrorRef RegisterInstance(QIRContainer c, QIRStringAtom method, QIRStringAtom proc, void* address) {
  if (c == nullptr || method == nullptr || proc == nullptr) return MakeError("Bad Argument", "QIR", 3, 0, 0);
  std::lock_guard<std::mutex> lock(S().mutex);
  // Copies the texts, so the container takes no reference on the atoms. A null address is
  // accepted, but GetMethod will treat it as missing.
  c->methods[{method->text, proc->text}] = address;
  return nullptr;
}
// Also registered as GetParentMethod: containers keep no link to a parent, so both names search
// the same map.
QIRErrorRef GetMethod(void** address, QIRContainer c, QIRStringAtom method, QIRStringAtom proc,
                      uint8_t not_required) {
  if (address == nullptr || c == nullptr || method == nullptr || proc == nullptr) {
    return MakeError("Bad Argument", "QIR", 3, 0, 0);
  }
  {
    // The inner block ends this lock before the "Missing Method" error is made, since MakeError
    // locks again.
    std::lock_guard<std::mutex> lock(S().mutex);
    auto it = c->methods.find({method->text, proc->text});
    *address = it != c->methods.end() ? it->second : nullptr;
  }
  // With a non-zero not_required a missing method is no error: the caller gets null in *address
  // and must test it.
  if (*address == nullptr && !not_required) return MakeError("Missing Method", "QIR", 2, 0, 0);
  return nullptr;
}
// The container itself stands for each interface registered in it, so the answer is the same
// pointer or null. No reference is added.
void* GetInstance(QIRContainer c, QIRStringAtom interface_name) {
  if (c == nullptr || interface_name == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(S().mutex);
  return c->interfaces.count(interface_name->text) != 0 ? c : nullptr;
}
void* NGetInstance(QIRContainer c, uint32_t index) { return index == 0 ? c : nullptr; }
uint32_t GetSignature(QIRContainer) { return 0x51495243; }
// Reads through this address bypass the mutex, and the address is valid only while the container
// lives.
uint32_t* GetRefCountAddr(QIRContainer c) { return c != nullptr ? &c->refs : nullptr; }
int32_t GetOffsetToPrimaryInstance() { return 0; }

// --- "QIRErrorInterface"
QIRErrorRef NewError(const char* message, const char* component, uint32_t id, uintptr_t word1, uintptr_t word2) {
  return MakeError(message, component, id, word1, word2);
}
QIRErrorRef GetCoreError(uint32_t index) { return index < 2 ? &S().core_errors[index] : nullptr; }
void ErrorAddRef(QIRErrorRef e) {
  // `core` is set before an error is handed out and never changes, so it can be read without the
  // lock.
  if (e == nullptr || e->core) return;
  std::lock_guard<std::mutex> lock(S().mutex);
  ++e->refs;
}
void ErrorRelease(QIRErrorRef e) {
  if (e == nullptr || e->core) return;
  std::lock_guard<std::mutex> lock(S().mutex);
  // Only the last release goes on: with 2 references the first call leaves 1 and returns. Deleting
  // the error also ends its message and component atoms.
  if (--e->refs != 0) return;
  --S().live_errors;
  delete e;
}
// The atom is borrowed from the error. Because it is not interned, AddRefStringAtom cannot keep it
// alive beyond the error.
QIRStringAtom ErrorGetMessage(QIRErrorRef e) { return e != nullptr ? &e->message : nullptr; }
QIRStringAtom ErrorGetComponent(QIRErrorRef e) { return e != nullptr ? &e->component : nullptr; }
// A "Missing Method" error answers 2 for "QIR" and 0 for other components. Core error 0 has the
// real id 0, so 0 alone does not prove a mismatch.
uint32_t ErrorGetID(QIRErrorRef e, const char* component) {
  return e != nullptr && component != nullptr && e->component.text == component ? e->id : 0;
}
void GetErrorInfo(QIRErrorRef e, uintptr_t* word1, uintptr_t* word2) {
  // Each output is optional, and a null error sets both to 0 rather than leaving them unwritten.
  if (word1 != nullptr) *word1 = e != nullptr ? e->word1 : 0;
  if (word2 != nullptr) *word2 = e != nullptr ? e->word2 : 0;
}

// --- "QIRStringInterface"
QIRStringAtom NewStringAtom(const char* text) {
  if (text == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(S().mutex);
  // Inserts a null placeholder and searches in one step; the lock hides it until the atom is in
  // place. Asking twice for the same text gives the same pointer, first with 1 reference, then 2.
  auto [it, added] = S().atoms.emplace(text, nullptr);
  if (added) {
    it->second = new QIRStringAtom_;
    it->second->text = text;
  } else {
    ++it->second->refs;
  }
  return it->second;
}
void DeleteStringAtom(QIRStringAtom atom) {
  if (atom == nullptr || !atom->interned) return;
  std::lock_guard<std::mutex> lock(S().mutex);
  if (--atom->refs != 0) return;
  // Must come before the delete, because the key is read from the atom itself.
  S().atoms.erase(atom->text);
  delete atom;
}
// The pointer belongs to the atom and ends with it.
const char* GetCString(QIRStringAtom atom) { return atom != nullptr ? atom->text.c_str() : nullptr; }
void AddRefStringAtom(QIRStringAtom atom) {
  if (atom == nullptr || !atom->interned) return;
  std::lock_guard<std::mutex> lock(S().mutex);
  ++atom->refs;
}

// --- "QIRMemoryInterface": blocks carry their size in front.
constexpr size_t kHeader = alignof(std::max_align_t);
// For 100 bytes and a 16-byte header it allocates 116 and returns raw + 16. The header is as long
// as the strictest basic alignment, so the returned address is as well aligned as malloc's. Size 0
// still yields a distinct block.
void* MemAlloc(size_t size) {
  auto* raw = static_cast<unsigned char*>(std::malloc(kHeader + size));
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &size, sizeof size);
  return raw + kHeader;
}
// Steps back to the address malloc returned, so only blocks from MemAlloc or MemRealloc may come
// here.
void MemFree(void* block) {
  if (block != nullptr) std::free(static_cast<unsigned char*>(block) - kHeader);
}
void* MemRealloc(void* block, size_t size) {
  if (block == nullptr) return MemAlloc(size);
  auto* raw = static_cast<unsigned char*>(std::realloc(static_cast<unsigned char*>(block) - kHeader, kHeader + size));
  // On failure the old block and its recorded size are untouched and still belong to the caller.
  if (raw == nullptr) return nullptr;
  // realloc carried the old header along, so the size must be written anew.
  std::memcpy(raw, &size, sizeof size);
  return raw + kHeader;
}
size_t MemGetBlockSize(void* block) {
  if (block == nullptr) return 0;
  size_t size;
  std::memcpy(&size, static_cast<unsigned char*>(block) - kHeader, sizeof size);
  return size;
}

struct Builtin {
  const char* interface_name;
  const char* method;
  const char* proc;
  void* address;
};
template <typename Fn>
void* A(Fn fn) {
  return reinterpret_cast<void*>(fn);
}
// Names must match a row exactly in all three parts, version suffix included. Several rows may
// share one function, as NewFullContainer and NewContainer do.
const Builtin kBuiltins[] = {
    {"QIR", "QIRRegisterProcAddress", "QIRRegisterProcAddress", A(&RegisterProcAddress)},
    {"QIR", "QIRReportError", "QIRReportError", A(&ReportError)},
    {"QIR", "QIRUnregisterInterface", "QIRUnregisterInterface", A(&UnregisterInterface)},
    {"QIR", "QIRGetUnregisterCountAddr", "QIRGetUnregisterCountAddr", A(&GetUnregisterCountAddr)},
    {"QIR", "QIRIsMultiThreaded", "QIRIsMultiThreaded", A(&IsMultiThreaded)},
    {"QIRContainerInterface", "NewFullContainer", "QIRNewFullContainerV5Proc", A(&NewContainer)},
    {"QIRContainerInterface", "NewContainer", "QIRNewContainerV2Proc", A(&NewContainer)},
    {"QIRContainerInterface", "CloneContainer", "QIRCloneContainerProc", A(&CloneContainer)},
    {"QIRContainerInterface", "AddRef", "QIRAddRefContainerV2Proc", A(&AddRefContainer)},
    {"QIRContainerInterface", "Release", "QIRReleaseContainerProc", A(&ReleaseContainer)},
    {"QIRContainerInterface", "DecrementWithoutDelete", "QIRDecrementWithoutDeleteProc", A(&DecrementWithoutDelete)},
    {"QIRContainerInterface", "DeleteUnownedContainer", "QIRDeleteUnownedContainerProc", A(&DeleteUnownedContainer)},
    {"QIRContainerInterface", "RegisterInterface", "QIRRegisterInterfaceV2Proc", A(&RegisterInterface)},
    {"QIRContainerInterface", "RegisterInstance", "QIRRegisterInstanceV2Proc", A(&RegisterInstance)},
    {"QIRContainerInterface", "GetMethod", "QIRGetMethodV3Proc", A(&GetMethod)},
    {"QIRContainerInterface", "GetParentMethod", "QIRGetParentMethodV2Proc", A(&GetMethod)},
    {"QIRContainerInterface", "GetInstance", "QIRGetInstanceProc", A(&GetInstance)},
    {"QIRContainerInterface", "NGetInstance", "QIRNGetInstanceProc", A(&NGetInstance)},
    {"QIRContainerInterface", "GetSignature", "QIRGetSignatureProc", A(&GetSignature)},
    {"QIRContainerInterface", "DebugGetRefCountAddr", "QIRGetRefCountAddrProc", A(&GetRefCountAddr)},
    {"QIRContainerInterface", "GetOffsetToPrimaryInstance", "QIRGetOffsetToPrimaryInstProc",
     A(&GetOffsetToPrimaryInstance)},
    {"QIRErrorInterface", "NewError", "QIRNewErrorProc", A(&NewError)},
    {"QIRErrorInterface", "GetCoreError", "QIRGetCoreErrorProc", A(&GetCoreError)},
    {"QIRErrorInterface", "AddRef", "QIRErrorAddRefProcV2", A(&ErrorAddRef)},
    {"QIRErrorInterface", "Release", "QIRErrorReleaseProc", A(&ErrorRelease)},
    {"QIRErrorInterface", "GetErrorMessage", "QIRErrorGetMessageProc", A(&ErrorGetMessage)},
    {"QIRErrorInterface", "GetComponent", "QIRErrorGetComponentProc", A(&ErrorGetComponent)},
    {"QIRErrorInterface", "GetID", "QIRErrorGetIDProc", A(&ErrorGetID)},
    {"QIRErrorInterface", "GetErrorInfo", "QIRGetErrorInfoProc", A(&GetErrorInfo)},
    {"QIRStringInterface", "NewStringAtom", "QIRNewStringAtomProc", A(&NewStringAtom)},
    {"QIRStringInterface", "DeleteStringAtom", "QIRDeleteStringAtomProc", A(&DeleteStringAtom)},
    {"QIRStringInterface", "GetCString", "QIRGetCStringProc", A(&GetCString)},
    {"QIRStringInterface", "AddRef", "QIRAddRefStringAtomProc", A(&AddRefStringAtom)},
    {"QIRMemoryInterface", "Alloc", "QIRMemAllocProc", A(&MemAlloc)},
    {"QIRMemoryInterface", "Realloc", "QIRMemReallocProc", A(&MemRealloc)},
    {"QIRMemoryInterface", "Free", "QIRMemFreeProc", A(&MemFree)},
    {"QIRMemoryInterface", "GetBlockSize", "QIRMemGetBlockSizeProc", A(&MemGetBlockSize)},
};

// Only finds the address; the caller invokes it after the lock is gone, so the functions found
// here can take the mutex themselves.
void* Lookup(const char* interface_name, const char* method, const char* proc) {
  if (interface_name == nullptr || method == nullptr || proc == nullptr) return nullptr;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Counted before the search, so misses and dropped names count too; calls with a null name do
  // not.
  ++s.all_lookups;
  ++s.lookups[interface_name];
  // Tested ahead of both sources, so a drop hides built-in and registered procs alike.
  if (s.dropped.count({interface_name, proc}) != 0) return nullptr;
  for (const Builtin& b : kBuiltins) {
    if (std::strcmp(b.interface_name, interface_name) == 0 && std::strcmp(b.method, method) == 0 &&
        std::strcmp(b.proc, proc) == 0) {
      return b.address;
    }
  }
  auto it = s.registered.find(Key(interface_name, method, proc));
  return it != s.registered.end() ? it->second : nullptr;
}

QIRLookupProc LookupProc() { return &Lookup; }

}  // namespace

// --- ordinals
QIR_EXPORT QIRLookupProc Ordinal11(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                   uint32_t, uintptr_t) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // Counted before the refusal is considered, so a refused attach raises the client count as well.
  ++S().clients;
  return S().refuse_attach ? nullptr : LookupProc();
}
QIR_EXPORT uint32_t Ordinal4() {
  std::lock_guard<std::mutex> lock(S().mutex);
  // Stays at 0 on a surplus detach. The result is the number of clients still attached.
  if (S().clients > 0) --S().clients;
  return S().clients;
}
// The handle a component library registers its interface through.
QIR_EXPORT void* Ordinal5() { return reinterpret_cast<void*>(LookupProc()); }

// --- test control
QIR_EXPORT void QIRTest_DropProc(const char* interface_name, const char* proc) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // Affects later lookups only; a client that already holds the address can go on calling it.
  S().dropped.emplace(interface_name, proc);
}
QIR_EXPORT void QIRTest_RestoreProcs() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().dropped.clear();
}
// Moves the counter without removing anything, so clients that watch it see a change while their
// addresses stay valid.
QIR_EXPORT void QIRTest_BumpUnregisterCount() { __atomic_fetch_add(&g_unregister_count, 1, __ATOMIC_ACQ_REL); }
QIR_EXPORT uint64_t QIRTest_LookupCount(const char* interface_name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (interface_name == nullptr) return S().all_lookups;
  // Uses find, since operator[] would add an entry for each name merely asked about.
  auto it = S().lookups.find(interface_name);
  return it != S().lookups.end() ? it->second : 0;
}
QIR_EXPORT uint32_t QIRTest_ClientCount() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().clients;
}
QIR_EXPORT uint64_t QIRTest_LiveErrors() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().live_errors;
}
QIR_EXPORT uint64_t QIRTest_LiveAtoms() {
  std::lock_guard<std::mutex> lock(S().mutex);
  // Counts distinct texts, not references: one text requested twice is 1. Atoms inside errors are
  // not included.
  return S().atoms.size();
}
QIR_EXPORT uint64_t QIRTest_LiveContainers() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().live_containers;
}
QIR_EXPORT void QIRTest_RefuseAttach(int refuse) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().refuse_attach = refuse != 0;
}
