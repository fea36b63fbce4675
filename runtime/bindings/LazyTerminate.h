// QIR_T_NMT::LazyTerminate: an owner of state taken from the core library
// that must be let go when the binding is dropped. Every element links itself
// at the head of one process-wide list when constructed (static objects do so
// at load time) and unlinks itself when destroyed. The binding walks the list
// head first, under its own mutex: the ready check at bind, terminate at
// unbind. An element must not be destroyed while a bind or unbind runs.
#ifndef NIMBREL_RUNTIME_BINDINGS_LAZYTERMINATE_H_
#define NIMBREL_RUNTIME_BINDINGS_LAZYTERMINATE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QIR_T_NMT {

// The ready check of every element of this program.
bool ReturnTrue();

class LazyTerminate {
 public:
  // Elements with an order of at least 0 and below kOrderLimit take part in
  // the ready check.
  static constexpr int32_t kDefaultOrder = 8;
  static constexpr int32_t kOrderLimit = 65001;

  explicit LazyTerminate(int32_t order = kDefaultOrder);
  virtual ~LazyTerminate();
  LazyTerminate(const LazyTerminate&) = delete;
  LazyTerminate& operator=(const LazyTerminate&) = delete;

  virtual bool ReadyCheck();
  // Lets go of what the element holds from the library.
  virtual void Terminate() = 0;
  // Forgets it without touching the library.
  virtual void Reset() = 0;

  int32_t order() const { return order_; }

  // The elements linked now, head first.
  static std::vector<LazyTerminate*> Elements();
  static size_t Count();

 private:
  int32_t order_;
  LazyTerminate* prev_ = nullptr;
  LazyTerminate* next_ = nullptr;
};

}  // namespace QIR_T_NMT

#endif  // NIMBREL_RUNTIME_BINDINGS_LAZYTERMINATE_H_
