// QIR_T_NMT::TDelVTabList: the proc tables of one interface made per
// instance, through the container's GetMethod, and owned here until the
// binding is dropped: terminate (at unbind) and reset delete them all, so no
// table outlives the binding it came from. The data-store interfaces each have
// one list, linked into the lazy-terminate list at load time.
#ifndef NIMBREL_RUNTIME_BINDINGS_TDELVTABLIST_H_
#define NIMBREL_RUNTIME_BINDINGS_TDELVTABLIST_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/loader/loader.h"
#include "runtime/bindings/LazyTerminate.h"
#include "runtime/bindings/QIRProcTable.h"
#include "runtime/bindings/QIRTypes.h"

namespace QIR_T_NMT {

class TDelVTabList : public LazyTerminate {
 public:
  using VTab = std::vector<win::FARPROC>;

  // `names` (method and proc of each slot) must outlive the list.
  TDelVTabList(const char* interface_name, const ProcName* names, size_t count);
  ~TDelVTabList() override;

  // A new table of `instance`'s procedures, filled last slot first: for each
  // slot, atoms of the method and proc names and the container's GetMethod
  // with the not-required flag set when `required` is false. Null when the
  // binding has no container or string table, or when `required` and a slot
  // stays null. Throws what the library's error maps to (ThrowLibraryError),
  // and std::bad_alloc when no atom can be made. The table stays valid until
  // the list is terminated.
  const VTab* Fill(QIRContainer instance, bool required);

  const char* interface_name() const { return interface_name_; }
  size_t size() const;

  void Terminate() override;
  void Reset() override;

 private:
  const char* interface_name_;
  const ProcName* names_;
  size_t count_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<VTab>> tables_;
};

// "QIRDataStore" (GetBlock), "QIRSizedDataStore" (GetSize) and
// "QIRDataBlockStream" (GetNextBlock, Rewind).
TDelVTabList& DataStoreVTabs();
TDelVTabList& SizedDataStoreVTabs();
TDelVTabList& DataBlockStreamVTabs();

// The stream interfaces' owners: their tables are made by the library's
// stream clients, of which this program has none, so they stay empty.
class CQIRSimpleStreamTerminate final : public TDelVTabList {
 public:
  CQIRSimpleStreamTerminate() : TDelVTabList("QIRSimpleStream", nullptr, 0) {}
};
class CQIRRewindableStreamTerminate final : public TDelVTabList {
 public:
  CQIRRewindableStreamTerminate() : TDelVTabList("QIRRewindableStream", nullptr, 0) {}
};
class CQIRPositionableStreamTerminate final : public TDelVTabList {
 public:
  CQIRPositionableStreamTerminate() : TDelVTabList("QIRPositionableStream", nullptr, 0) {}
};

}  // namespace QIR_T_NMT

#endif  // NIMBREL_RUNTIME_BINDINGS_TDELVTABLIST_H_
