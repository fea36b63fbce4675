/*
 * Lists the caller's processes from /proc once, when a snapshot is created, and then hands the
 * stored list out one entry per call. CreateToolhelp32Snapshot puts the list in a SnapshotObject
 * behind a handle; Process32FirstW and Process32NextW both go through Next, which checks the
 * handle and the buffer before Fill copies an entry. The read position lives in the object under
 * its mutex, so users of one handle share a single cursor.
 */
#include "platform/process/toolhelp.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync/KernelObject.h"
#include "platform/text/utf.h"

namespace win {
namespace {

struct Entry {
  uint32_t pid;
  std::u16string exe;
};

class SnapshotObject : public nimbrel::platform::KernelObject {
 public:
  explicit SnapshotObject(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  int PollFd() const override { return -1; }
  bool TryAcquire() override { return false; }
  uint32_t WaitError() const override { return ERROR_INVALID_HANDLE; }

  bool Fill(bool first, PROCESSENTRY32W* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first) next_ = 0;
    if (next_ >= entries_.size()) {
      SetLastError(ERROR_NO_MORE_FILES);
      return false;
    }
    const Entry& e = entries_[next_++];
    out->th32ProcessID = e.pid;
    // At most MAX_PATH - 1 = 259 units are copied, which leaves the last slot for the NUL.
    size_t n = e.exe.size() < MAX_PATH - 1 ? e.exe.size() : MAX_PATH - 1;
    std::memcpy(out->szExeFile, e.exe.data(), n * sizeof(char16_t));
    out->szExeFile[n] = u'\0';
    return true;
  }

 private:
  const std::vector<Entry> entries_;
  std::mutex mutex_;
  size_t next_ = 0;
};

std::vector<Entry> ListProcesses() {
  std::vector<Entry> entries;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return entries;
  const uid_t me = geteuid();
  while (dirent* d = readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(d->d_name, &end, 10);
    // Keeps names that are a number from end to end: "1234" passes, "self" has no digits and
    // "12ab" stops early. Values above 32 bits would not fit Entry.pid.
    if (end == d->d_name || *end != '\0' || pid == 0 || pid > UINT32_MAX) continue;
    std::string dir = std::string("/proc/") + d->d_name;
    struct stat st;
    // A process may end after readdir has named it; the failed stat just skips it.
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
    char target[PATH_MAX];
    // readlink adds no NUL, so the path is built from the returned length.
    ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string path(target, static_cast<size_t>(n));
    static constexpr char kDeleted[] = " (deleted)";
    // The mark is 10 characters long; the strict ">" keeps the remaining path from becoming empty.
    if (path.size() > sizeof kDeleted - 1 && path.compare(path.size() - (sizeof kDeleted - 1), std::string::npos, kDeleted) == 0) {
      path.resize(path.size() - (sizeof kDeleted - 1));
    }
    size_t slash = path.rfind('/');
    entries.push_back(Entry{static_cast<uint32_t>(pid),
                            nimbrel::text::Utf8ToUtf16(slash == std::string::npos ? path : path.substr(slash + 1))});
  }
  closedir(proc);
  return entries;
}

bool Next(HANDLE snapshot, PROCESSENTRY32W* entry, bool first) {
  auto object = nimbrel::platform::ReferenceHandleAs<SnapshotObject>(snapshot);
  if (!object) return false;
  if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32W)) {
    SetLastError(ERROR_BAD_LENGTH);
    return false;
  }
  return object->Fill(first, entry);
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(uint32_t flags, uint32_t) {
  if (flags != TH32CS_SNAPPROCESS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = nimbrel::platform::InsertHandle(std::make_shared<SnapshotObject>(ListProcesses()));
  return h == nullptr ? INVALID_HANDLE_VALUE : h;
}

bool Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) { return Next(snapshot, entry, true); }
bool Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) { return Next(snapshot, entry, false); }

}  // namespace win
