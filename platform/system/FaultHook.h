// The one shape of every platform module's test hook: a function asked with
// the name of a call ("RegSetValueExW", "CreateWindowExW", ...) as that call
// starts; a non-zero answer makes the call fail with that error before it
// changes anything. A test thus fails one call, or the third of a kind, and
// leaves the rest alone. Each module states which of its calls ask.
#ifndef NIMBREL_PLATFORM_SYSTEM_FAULTHOOK_H_
#define NIMBREL_PLATFORM_SYSTEM_FAULTHOOK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

namespace win {

namespace testing {
using FaultHook = std::function<uint32_t(std::string_view call)>;
}  // namespace testing

namespace internal {

// A module's hook. Set from any thread (an empty function removes it);
// asked from any thread, at the cost of one atomic load while none is set.
// The hook runs on the asking thread with no lock held, so it may call into
// the module itself. `Context` adds arguments a module passes after the
// call's name.
template <typename... Context>
class FaultHookSlot {
 public:
  using Hook = std::function<uint32_t(std::string_view call, Context...)>;

  void Set(Hook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    set_.store(static_cast<bool>(hook), std::memory_order_release);
    hook_ = std::move(hook);
  }

  // The error the hook asks for, or 0.
  uint32_t Ask(std::string_view call, Context... context) const {
    if (!set_.load(std::memory_order_acquire)) return 0;
    Hook hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = hook_;
    }
    return hook ? hook(call, context...) : 0;
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> set_{false};
  Hook hook_;
};

}  // namespace internal
}  // namespace win

#endif  // NIMBREL_PLATFORM_SYSTEM_FAULTHOOK_H_
