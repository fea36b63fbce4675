/*
 * Maps WinHTTP handle values to shared objects under one mutex. An object stays reachable from
 * InsertHandle until RemoveHandle, and FindHandle gives out a further reference, so removal does
 * not end a call already using the object.
 */
#include "platform/winhttp/HandleTable.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace win::internal {
namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
  uintptr_t next = 0x10;
};

Table& Handles() {
  static Table table;
  return table;
}

}  // namespace

HINTERNET InsertHandle(std::shared_ptr<Object> object) {
  Table& table = Handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  // Stepped before use, so the first handle is 0x20, the next 0x30.
  uintptr_t id = (table.next += 0x10);
  table.objects.emplace(id, std::move(object));
  return reinterpret_cast<HINTERNET>(id);
}

std::shared_ptr<Object> FindHandle(HINTERNET handle, Kind kind) {
  std::shared_ptr<Object> object;
  {
    // The lock covers only the lookup; the kind is const and can be read after it.
    Table& table = Handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it != table.objects.end()) object = it->second;
  }
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (object->kind != kind) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return object;
}

std::shared_ptr<Object> RemoveHandle(HINTERNET handle) {
  Table& table = Handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == table.objects.end()) return nullptr;
  // Moved out before the erase, so the object is not destroyed while the table is locked.
  std::shared_ptr<Object> object = std::move(it->second);
  table.objects.erase(it);
  return object;
}

}  // namespace win::internal
