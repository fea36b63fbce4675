/*
 * Computes the pipe names from the user's LocalAppDataLow folder and the installed edition.
 * GetLocalAppDataLowPath finds the folder through Shell32, GetSynchronizerChannelFolder adds the
 * product path and edition, and the two name functions append the last part. No name is cached
 * here, so each call looks the folder up again. A missing folder surfaces as a KQException.
 */
#include "synchronizer/names/ChannelNames.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/loader/loader.h"
#include "platform/shell/shell.h"
#include "runtime/base/KQException.h"
#include "synchronizer/names/InstalledEdition.h"

namespace {

constexpr win::HRESULT kUnexpected = static_cast<win::HRESULT>(0x8000FFFF);  // E_UNEXPECTED
constexpr uint32_t kPathUnits = 260;
constexpr char16_t kShell32[] = u"/Shell32.dll";

using GetKnownFolderPath = win::HRESULT (*)(const win::KNOWNFOLDERID&, uint32_t, win::HANDLE, char16_t**);

// The system folder, or empty when it is not known.
std::u16string SystemFolder() {
  try {
    std::u16string folder(kPathUnits, u'\0');
    uint32_t units = win::GetSystemDirectoryW(folder.data(), kPathUnits);
    if (units >= kPathUnits) {  // too small: the size needed, NUL included
      folder.assign(units, u'\0');
      units = win::GetSystemDirectoryW(folder.data(), units);
      // On success the count excludes the NUL and is below the buffer size; anything else means
      // the folder still did not fit.
      if (units >= folder.size()) return std::u16string();
    }
    // A failed call returns 0, which leaves an empty string that GetLocalAppDataLowPath reports as
    // E_UNEXPECTED.
    folder.resize(units);
    return folder;
  } catch (const std::bad_alloc&) {
    return std::u16string();
  }
}

}  // namespace

win::HRESULT GetLocalAppDataLowPath(char16_t* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return win::E_INVALIDARG;
  // From here on, each failure leaves the caller an empty string.
  buffer[0] = u'\0';
  const std::u16string folder = SystemFolder();
  if (folder.empty()) return kUnexpected;
  const std::u16string library_path = folder + kShell32;
  const win::HMODULE library = win::LoadLibraryW(library_path.c_str());
  if (library == nullptr) return win::E_NOTIMPL;
  const auto get_path = reinterpret_cast<GetKnownFolderPath>(win::GetProcAddress(library, "SHGetKnownFolderPath"));
  if (get_path == nullptr) {
    win::FreeLibrary(library);
    return win::E_NOTIMPL;
  }
  char16_t* path = nullptr;
  win::HRESULT result = get_path(win::FOLDERID_LocalAppDataLow, 0, nullptr, &path);
  // The returned path is COM task memory and does not depend on the library staying loaded; it is
  // released by CoTaskMemFree below.
  win::FreeLibrary(library);
  if (win::SUCCEEDED(result) && path != nullptr) {
    size_t units = 0;
    while (path[units] != u'\0') ++units;
    // The NUL needs a unit too: a buffer of 260 takes a path of up to 259 units.
    if (units + 1 > size) {
      result = win::E_INVALIDARG;
    } else {
      std::memcpy(buffer, path, (units + 1) * sizeof(char16_t));
      result = win::S_OK;
    }
  } else if (win::SUCCEEDED(result)) {
    result = kUnexpected;
  }
  win::CoTaskMemFree(path);
  return result;
}

KQString GetSynchronizerChannelFolder() {
  char16_t low[kPathUnits];
  if (win::FAILED(GetLocalAppDataLowPath(low, kPathUnits))) throw KQException("Unable to find user path");

  KQString edition;
  if (IsSingleClientApp()) {
    // IsSingleClientApp has already read the flags once, so this forced call refreshes only
    // whether the full product is installed. An installation added while the process runs is
    // noticed that way.
    ReadInstallerFlags(1);
    if (IsSingleClientWithoutFullApp()) edition = KQString(u"Parvue");
  }
  // Reached with an empty edition both without a single-client installation and when the full
  // product stands beside it.
  if (edition.length() == 0) edition = DetectInstalledEdition();

  KQString folder(low);
  folder.append(KQString(u"\\Brevant\\Folinar\\ZD\\"));
  folder.append(edition);
  folder.append(KQString(u"\\Synchronizer\\"));
  return folder;
}

KQString GetCommandsChannelName() { return KQString::concat(GetSynchronizerChannelFolder(), KQString(u"Commands")); }

KQString GetNotificationChannelName() {
  return KQString::concat(GetSynchronizerChannelFolder(), KQString(u"Notification"));
}
