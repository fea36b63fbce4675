/*
 * Asks the platform for the running program's path and derives its folder; the first function
 * reports failure by throwing, the second turns those exceptions into an empty string.
 */
#include "runtime/base/KQModulePath.h"

#include <climits>
#include <new>
#include <string>

#include "platform/system/system.h"
#include "runtime/base/KQException.h"

void KQGetModuleFileName(char16_t* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) throw KQException("Invalid Parameters.");
  const uint32_t written = win::GetModuleFileNameW(nullptr, buffer, size);
  if (written == 0) {
    KQString text("GetModuleFileNameW failed with error code: ");
    text.appendInt64(win::GetLastError());
    throw KQException(text);
  }
  // With a size of 260, a 259-unit path fits beside its NUL, while 260 means it was cut.
  if (written >= size) {
    buffer[size - 1] = u'\0';
    KQString text("File path too big ");
    text.append(KQString(buffer));
    throw KQException(text);
  }
}

KQString KQGetModuleDirectory() {
  try {
    std::u16string path(PATH_MAX, u'\0');
    KQGetModuleFileName(path.data(), PATH_MAX);
    path.resize(path.find(u'\0'));
    // Paths are split at either separator, as the rest of the system does.
    const size_t slash = path.find_last_of(u"/\\");
    if (slash == std::u16string::npos) return KQString();
    // Only this last separator is rewritten: "C:\App\x.exe" gives "C:\App/", and earlier
    // backslashes stay.
    path.resize(slash + 1);  // keeps the separator, so "/" stays the root
    path.back() = u'/';
    return KQString(path.c_str(), static_cast<int64_t>(path.size()));
  } catch (const KQException&) {
    return KQString();
  } catch (const std::bad_alloc&) {
    return KQString();
  }
}
