/*
 * Maps handle values to kernel objects in one table shared by the whole process and guarded by one
 * mutex. Inserting stores a shared reference under a fresh number, a lookup hands out another
 * reference, and closing drops the table's own. An object therefore outlives its closed handle for
 * as long as a caller still holds a reference.
 */
#include "platform/sync/KernelObject.h"

#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace nimbrel::platform {
namespace {

// Handle values are the entry number times four (as Windows spaces them),
// counted up and never reused.
struct HandleTable {
  std::mutex mutex;
  // Starting at 1 makes the first handles 4, 8 and 12, so a null handle never matches an entry.
  uintptr_t next = 1;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // outlives static destructors
  return *table;
}

uintptr_t KeyOf(win::HANDLE handle) { return reinterpret_cast<uintptr_t>(handle); }

}  // namespace

win::HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& table = Table();
  try {
    std::lock_guard<std::mutex> lock(table.mutex);
    uintptr_t key = table.next++ << 2;
    table.objects.emplace(key, std::move(object));
    return reinterpret_cast<win::HANDLE>(key);
  } catch (const std::bad_alloc&) {
    win::SetLastError(win::ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

std::shared_ptr<KernelObject> ReferenceHandle(win::HANDLE handle) {
  HandleTable& table = Table();
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.objects.find(KeyOf(handle));
    // The reference is copied while the lock is held, so a CloseHandle on another thread cannot
    // destroy the object first.
    if (it != table.objects.end()) return it->second;
  }
  win::SetLastError(win::ERROR_INVALID_HANDLE);
  return nullptr;
}

}  // namespace nimbrel::platform

namespace win {

bool CloseHandle(HANDLE handle) {
  auto& table = nimbrel::platform::Table();
  std::shared_ptr<nimbrel::platform::KernelObject> doomed;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.objects.find(nimbrel::platform::KeyOf(handle));
    if (it != table.objects.end()) {
      doomed = std::move(it->second);
      table.objects.erase(it);
    }
  }
  if (!doomed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;  // `doomed` goes outside the lock: destructors may do work
}

}  // namespace win
