/*
 * Decides which edition's name the channel folder carries, from registry values, install paths and
 * the module's folder. ReadInstallerFlags fills the atomic flags behind the two single-client
 * queries. DetectInstalledEdition asks DecideInstalledEdition once and keeps the answer under a
 * monitor. The flags and the edition are cached separately, so a forced read of the flags does not
 * change a cached edition.
 */
#include "synchronizer/names/InstalledEdition.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/loader/loader.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"
#include "runtime/base/KQModulePath.h"
#include "runtime/base/KQMonitor.h"
#include "runtime/base/KQMonitorLock.h"

namespace {

constexpr char16_t kInstallerKey[] = u"SOFTWARE\\Brevant\\Brevant Folinar\\ZD\\Installer\\";
constexpr char16_t kViewerInstallPath[] = u"Software\\Brevant\\Folinar Parvue\\ZD\\InstallPath";
constexpr char16_t kFullInstallPath[] = u"Software\\Brevant\\Brevant Folinar\\ZD\\InstallPath";
// Room for 261 UTF-16 units; a longer value makes the query fail and counts as no path.
constexpr uint32_t kInstallPathBytes = 522;

// The installer values. Any thread may read them; each writes the same
// values, so plain atomics are enough.
std::atomic<bool> g_flagsRead{false};
std::atomic<bool> g_singleClient{false};
std::atomic<bool> g_fullInstalled{false};

struct EditionCache {
  KQMonitor monitor;
  KQString edition;
};
EditionCache& Cache() {
  static EditionCache* cache = new EditionCache;  // threads ending at exit may still ask
  return *cache;
}

// A DWORD value: true with `*value` when it exists and has that type.
bool ReadDword(win::HKEY key, const char16_t* name, uint32_t* value) {
  uint32_t type = 0;
  uint32_t data = 0;
  uint32_t size = sizeof data;
  // A value of another type or size is refused and `*value` stays as it was, so callers keep the
  // flag they had.
  if (win::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(&data), &size) !=
          win::ERROR_SUCCESS ||
      type != win::REG_DWORD || size != sizeof data) {
    return false;
  }
  *value = data;
  return true;
}

// The default value of an install-path key, lower-cased with "\" as "/";
// empty when missing, empty, not a text or too long.
std::u16string InstallPath(const char16_t* subKey) {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, subKey, 0, win::KEY_QUERY_VALUE, &key) != win::ERROR_SUCCESS) {
    return std::u16string();
  }
  uint8_t bytes[kInstallPathBytes] = {};
  uint32_t size = sizeof bytes;
  uint32_t type = 0;
  const win::LSTATUS status = win::RegQueryValueExW(key, nullptr, nullptr, &type, bytes, &size);
  win::RegCloseKey(key);
  if (status != win::ERROR_SUCCESS || type != win::REG_SZ) return std::u16string();
  // Bounded by what was read: a value without its NUL still ends there.
  std::u16string path(size / sizeof(char16_t), u'\0');
  std::memcpy(path.data(), bytes, path.size() * sizeof(char16_t));
  // Cuts at the first NUL, so the terminator stored with the value does not become part of the
  // prefix compared later.
  path.resize(std::char_traits<char16_t>::length(path.c_str()));
  for (char16_t& c : path) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c == u'\\') c = u'/';
  }
  return path;
}

bool UnderInstallPath(const std::u16string& folder, const char16_t* subKey) {
  const std::u16string path = InstallPath(subKey);
  // An empty path has to be ruled out first: as a prefix of length 0 it would match every folder.
  return !path.empty() && folder.compare(0, path.size(), path) == 0;
}

bool RunsUnderAppV() {
  return win::GetModuleHandleW(u"AppVEntSubsystems32.dll") != nullptr ||
         win::GetModuleHandleW(u"AppVEntSubsystems64.dll") != nullptr;
}

}  // namespace

void ReadInstallerFlags(uint8_t force) {
  // Taken before the read, because it also decides below whether the single-client value is read
  // at all.
  const bool readBefore = g_flagsRead.load();
  if (readBefore && force == 0) return;
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kInstallerKey, 0, win::KEY_READ, &key) == win::ERROR_SUCCESS) {
    uint32_t value = 0;
    // Read only until the flags have been marked as read; a forced call later keeps this value and
    // renews just the next one.
    if (!readBefore && ReadDword(key, u"bIsSingleClientApp", &value)) g_singleClient.store(value != 0);
    // Whether the full product is installed matters only for a single-client installation, so it
    // is not queried otherwise. If the value is missing, the earlier answer stays.
    if (g_singleClient.load() && ReadDword(key, u"bIsSCFolinAppInstalled", &value)) {
      g_fullInstalled.store(value != 0);
    }
    win::RegCloseKey(key);
  }
  // Set last, so a thread that sees it true also sees the values stored before it. It is set even
  // when the key cannot be opened; both flags then keep their values, and later unforced calls do
  // not try again.
  g_flagsRead.store(true);
}

bool IsSingleClientApp() {
  ReadInstallerFlags(0);
  return g_singleClient.load();
}

bool IsSingleClientWithoutFullApp() {
  ReadInstallerFlags(0);
  return g_singleClient.load() && !g_fullInstalled.load();
}

KQString DecideInstalledEdition(const KQString& executableFolder) {
  // Lower case and "/" bring the folder to the same form as InstallPath's result.
  // `executableFolder` itself stays unchanged for the file check below.
  std::u16string folder(executableFolder.toLower().getWide());
  for (char16_t& c : folder) {
    if (c == u'\\') c = u'/';
  }
  // The order matters: if both install paths match the folder, "Parvue" wins.
  if (UnderInstallPath(folder, kViewerInstallPath)) return KQString(u"Parvue");
  if (UnderInstallPath(folder, kFullInstallPath)) return KQString(u"Folinar");
  // Under App-V, with neither install path matching, the edition is told by whether the full
  // product's program lies beside the module.
  if (executableFolder.length() > 0 && RunsUnderAppV()) {
    // No separator is added, so the folder must end in one. Its original case is used, as the
    // lower-cased copy might not name the file on a case-sensitive file system.
    const std::string host = nimbrel::text::Utf16ToUtf8(executableFolder.getWide()) + "Folinar.exe";
    struct stat st;
    return KQString(stat(host.c_str(), &st) == 0 ? u"Folinar" : u"Parvue");
  }
  return KQString(u"Parvue");
}

KQString DetectInstalledEdition() {
  EditionCache& cache = Cache();
  KQMonitorLock lock(cache.monitor);
  // An empty edition means not decided yet; DecideInstalledEdition never returns an empty one. The
  // monitor is held during the decision, so threads that ask together wait for one answer.
  if (cache.edition.length() == 0) cache.edition = DecideInstalledEdition(KQGetModuleDirectory());
  return cache.edition;
}

namespace nimbrel::testing {
// Makes the next queries read the registry and decide anew. The flag values are cleared too,
// because a later read leaves them alone when the registry lacks the value.
void ResetInstalledEditionCaches() {
  EditionCache& cache = Cache();
  {
    KQMonitorLock lock(cache.monitor);
    cache.edition.clear();
  }
  g_flagsRead.store(false);
  g_singleClient.store(false);
  g_fullInstalled.store(false);
}
}  // namespace nimbrel::testing
