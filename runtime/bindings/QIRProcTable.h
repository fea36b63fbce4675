// QIR_T_NMT::QIRProcTable: the procedure addresses of one interface of the
// core library, in a fixed slot order, filled by (interface, method, proc)
// name through the library's lookup. Any thread reads the slots without a
// lock; fills are serialised by the core binding's mutex (QIRBinding.h). The
// table remembers the library's unregister counter at its last good fill, so
// that a change of that counter makes it stale.
#ifndef NIMBREL_RUNTIME_BINDINGS_QIRPROCTABLE_H_
#define NIMBREL_RUNTIME_BINDINGS_QIRPROCTABLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/loader/loader.h"
#include "runtime/bindings/QIRTypes.h"

namespace QIR_T_NMT {

struct ProcName {
  const char* method;
  const char* proc;  // null: the table's proc prefix followed by the method
};

// Looks every slot up, last slot first, and stores what the lookup answers
// (null for a missing name). True when no slot stayed null.
bool FillProcSlots(QIRLookupProc lookup, const char* interface_name, const ProcName* names, const char* proc_prefix,
                   std::atomic<win::FARPROC>* slots, size_t count);

template <size_t N>
class QIRProcTable {
 public:
  constexpr QIRProcTable(const char* interface_name, const ProcName (&names)[N], const char* proc_prefix = nullptr)
      : interface_name_(interface_name), names_(names), proc_prefix_(proc_prefix) {}
  QIRProcTable(const QIRProcTable&) = delete;
  QIRProcTable& operator=(const QIRProcTable&) = delete;

  static constexpr size_t size() { return N; }
  const char* interface_name() const { return interface_name_; }

  // Caller holds the binding mutex. On success the table counts as filled at
  // `counter`; on failure as unfilled, with the found slots stored.
  bool Fill(QIRLookupProc lookup, uint32_t counter) {
    filled_.store(false, std::memory_order_release);
    if (!FillProcSlots(lookup, interface_name_, names_, proc_prefix_, slots_, N)) return false;
    counter_.store(counter, std::memory_order_relaxed);
    filled_.store(true, std::memory_order_release);
    return true;
  }
  // Filled, and at this counter value.
  bool IsCurrent(uint32_t counter) const {
    return filled_.load(std::memory_order_acquire) && counter_.load(std::memory_order_relaxed) == counter;
  }
  bool IsFilled() const { return filled_.load(std::memory_order_acquire); }
  void MarkUnfilled() { filled_.store(false, std::memory_order_release); }
  // Unfilled, with every slot empty.
  void Clear() {
    MarkUnfilled();
    for (auto& slot : slots_) slot.store(nullptr, std::memory_order_release);
  }

  // The slot's procedure as its own type; null when there is none.
  template <typename Fn>
  Fn Get(size_t slot) const {
    return reinterpret_cast<Fn>(slots_[slot].load(std::memory_order_acquire));
  }
  template <typename Fn>
  void Set(size_t slot, Fn proc) {
    slots_[slot].store(reinterpret_cast<win::FARPROC>(proc), std::memory_order_release);
  }

 private:
  const char* interface_name_;
  const ProcName* names_;
  const char* proc_prefix_;
  std::atomic<win::FARPROC> slots_[N] = {};
  std::atomic<bool> filled_{false};
  std::atomic<uint32_t> counter_{0};
};

}  // namespace QIR_T_NMT

#endif  // NIMBREL_RUNTIME_BINDINGS_QIRPROCTABLE_H_
