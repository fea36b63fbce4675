/*
 * Keeps a registry of live LazyTerminate objects as a doubly linked list threaded through the
 * objects themselves. Constructors link in and destructors unlink under one mutex, which also
 * guards the count.
 */
#include "runtime/bindings/LazyTerminate.h"

#include <mutex>

namespace QIR_T_NMT {
namespace {
// Constant-initialised, so elements of any translation unit may link in
// during static initialisation.
std::mutex g_list_mutex;
LazyTerminate* g_head = nullptr;
size_t g_count = 0;
}  // namespace

bool ReturnTrue() { return true; }

LazyTerminate::LazyTerminate(int32_t order) : order_(order) {
  std::lock_guard<std::mutex> lock(g_list_mutex);
  next_ = g_head;
  if (g_head != nullptr) g_head->prev_ = this;
  g_head = this;
  ++g_count;
}

LazyTerminate::~LazyTerminate() {
  std::lock_guard<std::mutex> lock(g_list_mutex);
  // A null prev_ marks the head, so the list head moves instead.
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    g_head = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  --g_count;
}

bool LazyTerminate::ReadyCheck() { return ReturnTrue(); }

// Copies the pointers, newest first (built A, B, C gives C, B, A), so the caller can walk them
// without the lock. order_ does not sort them, and the copy keeps no element alive.
std::vector<LazyTerminate*> LazyTerminate::Elements() {
  std::lock_guard<std::mutex> lock(g_list_mutex);
  std::vector<LazyTerminate*> elements;
  elements.reserve(g_count);
  for (LazyTerminate* e = g_head; e != nullptr; e = e->next_) elements.push_back(e);
  return elements;
}

size_t LazyTerminate::Count() {
  std::lock_guard<std::mutex> lock(g_list_mutex);
  return g_count;
}

}  // namespace QIR_T_NMT
