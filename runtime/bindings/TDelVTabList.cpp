/*
 * Builds procedure tables for single container instances and keeps them until the binding is
 * dropped. Fill asks the container's GetMethod for each name through the core tables of
 * QIRBinding, then stores the finished table in the list and hands out a plain pointer to it.
 * Terminate, run at unbind, deletes the tables, so callers must not keep such a pointer past it.
 */
#include "runtime/bindings/TDelVTabList.h"

#include "runtime/bindings/QIRBinding.h"

namespace QIR_T_NMT {
namespace {

constexpr ProcName kDataStoreNames[] = {{"GetBlock", "QIRDataStoreGetBlockProcV2"}};
constexpr ProcName kSizedDataStoreNames[] = {{"GetSize", "QIRSizedDataStoreGetSizeProc"}};
constexpr ProcName kDataBlockStreamNames[] = {{"GetNextBlock", "QIRDataBlockStreamGetNextBlockProc"},
                                              {"Rewind", "QIRDataBlockStreamRewindProc"}};

// Linked in at load time, in this order (each at the head).
CQIRSimpleStreamTerminate g_simple_streams;
CQIRRewindableStreamTerminate g_rewindable_streams;
CQIRPositionableStreamTerminate g_positionable_streams;
// The last argument must equal the number of rows in the name list, as the constructor cannot
// check it.
TDelVTabList g_data_store("QIRDataStore", kDataStoreNames, 1);
TDelVTabList g_sized_data_store("QIRSizedDataStore", kSizedDataStoreNames, 1);
TDelVTabList g_data_block_stream("QIRDataBlockStream", kDataBlockStreamNames, 2);

// Deletes the atom however the scope is left.
struct AtomHolder {
  QIRStringAtom atom;
  ~AtomHolder() { DeleteStringAtom(atom); }
};

}  // namespace

TDelVTabList& DataStoreVTabs() { return g_data_store; }
TDelVTabList& SizedDataStoreVTabs() { return g_sized_data_store; }
TDelVTabList& DataBlockStreamVTabs() { return g_data_block_stream; }

TDelVTabList::TDelVTabList(const char* interface_name, const ProcName* names, size_t count)
    : interface_name_(interface_name), names_(names), count_(count) {}

TDelVTabList::~TDelVTabList() = default;

const TDelVTabList::VTab* TDelVTabList::Fill(QIRContainer instance, bool required) {
  auto get_method = ContainerProcs().Get<QIRGetMethodProc>(kGetMethod);
  if (get_method == nullptr || StringProcs().Get<QIRNewStringAtomProc>(kNewStringAtom) == nullptr) return nullptr;
  // Local until complete, so an exception or an early return leaves the list unchanged.
  auto table = std::make_unique<VTab>(count_, nullptr);
  for (size_t i = count_; i-- > 0;) {
    AtomHolder method{NewStringAtom(names_[i].method)};
    AtomHolder proc{NewStringAtom(names_[i].proc)};
    void* address = nullptr;
    QIRErrorRef error = get_method(&address, instance, method.atom, proc.atom, required ? 0 : 1);
    // The atoms are deleted by their holders as this throws.
    if (error != nullptr) ThrowLibraryError(error);
    (*table)[i] = reinterpret_cast<win::FARPROC>(address);
    if (required && address == nullptr) return nullptr;
  }
  // Taken only for the insertion, so no library call runs under this mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  tables_.push_back(std::move(table));
  // Growth of the vector moves the owning pointers, not the tables, so addresses handed out
  // earlier stay valid.
  return tables_.back().get();
}

size_t TDelVTabList::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tables_.size();
}

void TDelVTabList::Terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  tables_.clear();
}

void TDelVTabList::Reset() { Terminate(); }

}  // namespace QIR_T_NMT
