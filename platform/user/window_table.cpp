/*
 * Keeps the process's windows in a map keyed by handle value and its window classes in a list
 * searched by case-folded name, with one mutex over both. A window enters through Add, is looked
 * up with Find and leaves through Remove, or together with its thread's other windows through
 * RemoveThreadWindows. Lookups hand out shared pointers, so a caller can go on using a window
 * after the lock is released, even when another thread takes it out of the map meanwhile.
 */
#include "platform/user/window_table.h"

#include <algorithm>
#include <limits>

namespace win::internal {
namespace {

// Only A to Z change, so "STATIC" and "static" become one name while "É" and "é" stay two.
std::u16string Fold(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

// Handles step by 4 from well above the pseudo-handles (HWND_MESSAGE is -3),
// so an integer that is not a handle is rarely mistaken for one.
constexpr uintptr_t kFirstHandle = 0x10000;
constexpr uintptr_t kHandleStep = 4;
constexpr uint16_t kFirstAtom = 0xC000;

}  // namespace

WindowTable& WindowTable::Instance() {
  static WindowTable* table = new WindowTable;
  return *table;
}

WindowTable::WindowTable() : next_handle_(kFirstHandle), next_atom_(kFirstAtom) {
  WNDCLASSEXW record{};
  record.cbSize = sizeof record;
  record.lpfnWndProc = &DefWindowProcW;
  // The built-in class takes atom 0xC000, so the first one registered later gets 0xC001.
  classes_.push_back(WindowClass{Fold(u"Static"), record, next_atom_++});
}

HWND WindowTable::Add(const std::shared_ptr<Window>& window) {
  std::lock_guard<std::mutex> lock(mutex_);
  uintptr_t id = next_handle_;
  next_handle_ += kHandleStep;
  // Set before the window enters the map, so whoever finds it there sees its handle. The first is
  // 0x10000, the next 0x10004.
  window->handle = reinterpret_cast<HWND>(id);
  windows_.emplace(id, window);
  return window->handle;
}

std::shared_ptr<Window> WindowTable::Find(HWND handle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(reinterpret_cast<uintptr_t>(handle));
  // The flag is set under the owner queue's mutex, not this one, so a window returned here was
  // alive at this load but may die right after.
  if (it == windows_.end() || it->second->dead.load()) return nullptr;
  return it->second;
}

void WindowTable::Remove(HWND handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  windows_.erase(reinterpret_cast<uintptr_t>(handle));
}

std::vector<std::shared_ptr<Window>> WindowTable::RemoveThreadWindows(uint32_t thread_id) {
  std::vector<std::shared_ptr<Window>> out;
  std::lock_guard<std::mutex> lock(mutex_);
  // Dead windows are taken too, and the map gives them in no particular order. erase returns the
  // next iterator, since the erased one is no longer valid.
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (it->second->owner_thread == thread_id) {
      out.push_back(std::move(it->second));
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<std::shared_ptr<Window>> WindowTable::Windows() const {
  std::vector<std::shared_ptr<Window>> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out.reserve(windows_.size());
    for (const auto& [id, w] : windows_) {
      if (!w->dead.load()) out.push_back(w);
    }
  }
  // Handles only grow, so their order is the order of creation.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return reinterpret_cast<uintptr_t>(a->handle) < reinterpret_cast<uintptr_t>(b->handle);
  });
  return out;
}

uint16_t WindowTable::RegisterClass(std::u16string_view name, const WNDCLASSEXW& record) {
  std::u16string folded = Fold(name);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const WindowClass& c : classes_) {
    if (c.folded_name == folded) return 0;
  }
  // Stopping here keeps the counter from wrapping to 0, the value that means failure; 0xFFFE is
  // the last atom given out.
  if (next_atom_ == std::numeric_limits<uint16_t>::max()) return 0;
  WindowClass entry{std::move(folded), record, next_atom_};
  // These point at the caller's strings, which may be gone after the call.
  entry.record.lpszClassName = nullptr;
  entry.record.lpszMenuName = nullptr;
  classes_.push_back(std::move(entry));
  return next_atom_++;
}

bool WindowTable::FindClass(std::u16string_view name, WNDPROC* proc) const {
  WNDCLASSEXW record;
  // On failure *proc is left as it was.
  if (FindClassRecord(name, &record) == 0) return false;
  *proc = record.lpfnWndProc;
  return true;
}

uint16_t WindowTable::FindClassRecord(std::u16string_view name, WNDCLASSEXW* record) const {
  std::u16string folded = Fold(name);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const WindowClass& c : classes_) {
    if (c.folded_name == folded) {
      *record = c.record;
      return c.atom;
    }
  }
  return 0;
}

}  // namespace win::internal
