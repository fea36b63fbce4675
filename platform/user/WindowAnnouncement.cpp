/*
 * Lets processes of one user find each other's windows through small note files in a private
 * folder. Announcing a window writes a note named by process id, start time and handle. A search
 * tries this process's own windows first, then reads the folder, deletes notes whose process has
 * ended and gives a match a handle made up for this process. That handle leads later calls back to
 * the announcing process, to name it or to end it. The start time tells that process from a later
 * one with the same id. One mutex guards the tables of local and remote windows.
 */
#include "platform/user/WindowAnnouncement.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/pipe/RuntimeFolder.h"
#include "platform/process/ChildProcess.h"
#include "platform/process/ProcessIdentity.h"
#include "platform/text/utf.h"
#include "platform/user/window_table.h"

namespace win {
namespace {

using nimbrel::platform::ChildProcess;
using nimbrel::platform::ProcessRunsAsCaller;
using nimbrel::platform::ProcessStartTime;

// A note whose first line differs from this is ignored, so processes can share notes only while
// they agree on it.
constexpr char kMagic[] = "nimbrel-window 1";
constexpr size_t kMaxNote = 4096;
// How long EndTask waits after SIGTERM, and below, after SIGKILL.
constexpr int kGraceMs = 1000;
constexpr int kKillWaitMs = 10000;
// Local handles are multiples of 4 (window_table.cpp); these never are.
constexpr uintptr_t kFirstRemoteHandle = 0x10002;
// A step of 4 keeps the remainder at 2: 0x10002, 0x10006, 0x1000A.
constexpr uintptr_t kHandleStep = 4;

// Null folds to an empty string. Callers that must tell null from empty, as Find does, test the
// pointer themselves.
std::u16string Fold(const char16_t* text) {
  std::u16string out(text != nullptr ? text : u"");
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

// Bytes below 0x20 and "%" as %XX, so a note stays one field per line.
std::string Escape(const std::u16string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned, so those from 0x80 up are neither below 0x20 nor negative indexes
  // into kHex. A newline becomes %0A and "100%" becomes "100%25".
  for (unsigned char c : nimbrel::text::Utf16ToUtf8(text)) {
    if (c < 0x20 || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses Escape. The bytes are gathered first and converted together, because a multi-byte
// character may be made of several escapes. `out` is untouched on failure.
bool Unescape(const std::string& text, std::u16string* out) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes += text[i];
      continue;
    }
    // Both digits must exist: "%41" has size 3, so index 2 is inside and gives "A", while "%4" is
    // refused.
    if (i + 2 >= text.size()) return false;
    int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  *out = nimbrel::text::Utf8ToUtf16(bytes);
  return true;
}

// Digits are checked first because strtoull would also take leading spaces and a sign. The largest
// 64-bit value has 20 digits; a 20-digit number above it is caught by errno, which must be cleared
// beforehand.
bool ParseNumber(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

// A parsed note. Class and title are kept only in folded form, as they serve only for matching.
struct Note {
  uint32_t pid = 0;
  uint64_t start = 0;
  uint32_t thread = 0;
  std::u16string folded_class;
  std::u16string folded_title;
};

// Writes the fields in the order ParseNote expects. Escaping keeps a newline in a title from
// starting a line of its own.
std::string NoteText(uint32_t pid, uint64_t start, uint32_t thread, const std::u16string& class_name,
                     const std::u16string& title) {
  return std::string(kMagic) + "\npid " + std::to_string(pid) + "\nstart " + std::to_string(start) + "\nthread " +
         std::to_string(thread) + "\nclass " + Escape(class_name) + "\ntitle " + Escape(title) + "\n";
}

// Accepts just the layout of NoteText: the magic line and five keyed lines in fixed order. `note`
// may be partly filled on failure, so it counts only after true.
bool ParseNote(const std::string& text, Note* note) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;  // every line ends, the last too
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() != 6 || lines[0] != kMagic) return false;
  const char* keys[] = {"pid ", "start ", "thread ", "class ", "title "};
  std::string values[5];
  for (int i = 0; i < 5; ++i) {
    const std::string key = keys[i];
    if (lines[i + 1].compare(0, key.size(), key) != 0) return false;
    values[i] = lines[i + 1].substr(key.size());
  }
  uint64_t pid = 0, thread = 0;
  std::u16string class_name, title;
  // A process id is positive and fits a signed 32-bit integer; with the thread bound as well, the
  // casts below lose nothing.
  if (!ParseNumber(values[0], &pid) || pid == 0 || pid > INT32_MAX || !ParseNumber(values[1], &note->start) ||
      !ParseNumber(values[2], &thread) || thread > UINT32_MAX || !Unescape(values[3], &class_name) ||
      !Unescape(values[4], &title)) {
    return false;
  }
  note->pid = static_cast<uint32_t>(pid);
  note->thread = static_cast<uint32_t>(thread);
  note->folded_class = Fold(class_name.c_str());
  note->folded_title = Fold(title.c_str());
  return true;
}

// The notes folder, made and checked (owner, mode, no link) on every use.
bool NotesFolder(std::string* path) {
  // The runtime folder must pass before its "windows" subfolder is tried; a failure of either
  // means no notes can be written or read.
  std::string runtime;
  return nimbrel::platform::PrivateRuntimeFolder(&runtime) == ERROR_SUCCESS &&
         nimbrel::platform::PrivateSubfolder(runtime, "windows", path) == ERROR_SUCCESS;
}

// A note file is trusted only when it is a plain file of the user that
// nobody else may read or write, and not larger than a note can be.
bool ReadNoteFile(int folder_fd, const char* name, std::string* text) {
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO in the folder from blocking
  // the open. The checks then use the open descriptor, so the file examined is the file read, even
  // if the name is replaced meanwhile.
  int fd = openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
                 st.st_size <= static_cast<off_t>(kMaxNote);
  if (trusted) {
    // The spare byte reveals a file that grew after fstat: the total then reaches 4097 and the
    // note is refused.
    char buffer[kMaxNote + 1];
    size_t total = 0;
    for (;;) {
      ssize_t n = read(fd, buffer + total, sizeof buffer - total);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      if (total == sizeof buffer) break;
    }
    trusted = total <= kMaxNote;
    text->assign(buffer, total);
  }
  close(fd);
  return trusted;
}

// True when the process runs, is the user's, and is the one that started at
// `start`.
bool IsAnnouncer(uint32_t pid, uint64_t start) {
  uint64_t now = 0;
  return ProcessStartTime(pid, &now) && now == start && ProcessRunsAsCaller(pid);
}

// No title is kept here: Find reads the current one from the window table, whereas a note holds
// the title given at announcement.
struct LocalWindow {
  uint32_t thread = 0;
  std::u16string folded_class;
  std::string note_path;  // empty when no note could be written
};

// A live window's title as it is now (SetWindowTextA may have changed it),
// folded; false once the window is gone.
bool CurrentTitle(HWND window, std::u16string* folded) {
  // Find calls this with the Announcements mutex held, so the lock order is that mutex, then the
  // table's. Calling Announcements methods with the table's mutex held could deadlock.
  internal::WindowTable& table = internal::WindowTable::Instance();
  std::shared_ptr<internal::Window> w = table.Find(window);
  if (!w) return false;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(table.mutex());
    text = w->text;
  }
  *folded = Fold(nimbrel::text::Utf8ToUtf16(text).c_str());
  return true;
}

// What a note said when its handle was made. Remote hands out a copy, so callers read it without
// the lock.
struct RemoteWindow {
  uint32_t pid = 0;
  uint64_t start = 0;
  uint32_t thread = 0;
  std::string note_path;
};

class Announcements {
 public:
  // Never destroyed: windows of threads ending at exit still withdraw.
  static Announcements& Instance() {
    static Announcements* instance = new Announcements;
    return *instance;
  }

  // The note is written before the lock is taken, so file work does not hold up other threads. A
  // window whose note failed is still recorded and can be found inside this process.
  void Announce(HWND window, uint32_t thread, const char16_t* class_name, const char16_t* title) {
    LocalWindow local;
    local.thread = thread;
    local.folded_class = Fold(class_name);
    local.note_path = WriteNote(window, thread, class_name, title);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!local.note_path.empty() && !exit_hook_) {
      // Registered with the first note that is written. If atexit fails, the flag stays false and
      // the next announcement tries again.
      exit_hook_ = std::atexit([] { Instance().WithdrawAll(); }) == 0;
    }
    local_[reinterpret_cast<uintptr_t>(window)] = std::move(local);
  }

  // The path is moved out under the lock and the file removed after it. A window that is not
  // recorded, or was already withdrawn, is ignored.
  void Withdraw(HWND window) {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = local_.find(reinterpret_cast<uintptr_t>(window));
      if (it == local_.end()) return;
      path = std::move(it->second.note_path);
      local_.erase(it);
    }
    if (!path.empty()) unlink(path.c_str());
  }

  // A null class or title matches anything, but an empty string matches only an empty one. When
  // several windows match, which is returned depends on map or folder order.
  HWND Find(const char16_t* class_name, const char16_t* window_name) {
    const std::u16string folded_class = Fold(class_name), folded_title = Fold(window_name);
    auto matches = [&](const std::u16string& c, const std::u16string& t) {
      return (class_name == nullptr || c == folded_class) && (window_name == nullptr || t == folded_title);
    };
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [handle, local] : local_) {
        HWND h = reinterpret_cast<HWND>(handle);
        std::u16string title;
        if (CurrentTitle(h, &title) && matches(local.folded_class, title)) return h;
      }
    }
    std::string folder;
    if (!NotesFolder(&folder)) return nullptr;
    int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_fd < 0) return nullptr;
    DIR* dir = fdopendir(folder_fd);
    if (dir == nullptr) {
      // fdopendir takes over the descriptor only on success. From then on closedir closes it, and
      // the openat and unlinkat calls in the loop need it until then.
      close(folder_fd);
      return nullptr;
    }
    HWND found = nullptr;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;  // ".", "..", notes being written
      std::string text;
      Note note;
      if (!ReadNoteFile(folder_fd, entry->d_name, &text) || !ParseNote(text, &note)) continue;
      const std::string name = entry->d_name;
      // The name must begin with the id and start time in the text, so a note that speaks for
      // another process is skipped. A note of process 123 started at 456 begins "123-456-".
      if (name.compare(0, NamePrefix(note.pid, note.start).size(), NamePrefix(note.pid, note.start)) != 0) continue;
      // Own windows were compared above with their current titles; their notes may hold older
      // ones.
      if (note.pid == static_cast<uint32_t>(getpid()) && note.start == own_start_) continue;  // ours: above
      uint64_t start = 0;
      // A start time that cannot be read counts as an ended process. If the note says 500 and the
      // id now belongs to a process started at 900, the note is stale too.
      if (!ProcessStartTime(note.pid, &start) || start != note.start) {
        unlinkat(folder_fd, entry->d_name, 0);  // its process has ended
        continue;
      }
      // The loop goes on after a match without taking another, so stale notes later in the folder
      // are still removed.
      if (found != nullptr || !matches(note.folded_class, note.folded_title) || !ProcessRunsAsCaller(note.pid)) {
        continue;
      }
      found = RemoteHandle(folder + "/" + name, note);
    }
    closedir(dir);
    return found;
  }

  // The remote window behind a handle, while its note and process last.
  bool Remote(HWND window, RemoteWindow* out) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = remote_.find(reinterpret_cast<uintptr_t>(window));
      if (it == remote_.end()) return false;
      *out = it->second;
    }
    // A note that is gone means the window was withdrawn, even if its process still runs. The
    // checks touch files and processes, so they work on the copy, outside the lock.
    struct stat st;
    return lstat(out->note_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           IsAnnouncer(out->pid, out->start);
  }

  bool Local(HWND window, uint32_t* thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = local_.find(reinterpret_cast<uintptr_t>(window));
    if (it == local_.end()) return false;
    *thread = it->second.thread;
    return true;
  }

  void ForgetRemote(HWND window) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = remote_.find(reinterpret_cast<uintptr_t>(window));
    if (it == remote_.end()) return;
    // The note path is read from the remote entry, so this erase comes first. If the note is found
    // again later, it gets a new handle.
    by_note_.erase(it->second.note_path);
    remote_.erase(it);
  }

 private:
  Announcements() {
    // 0 stands for an unknown start time, and WriteNote then writes nothing, since other processes
    // could not check such a note.
    if (!ProcessStartTime(static_cast<uint32_t>(getpid()), &own_start_)) own_start_ = 0;
  }

  static std::string NamePrefix(uint32_t pid, uint64_t start) {
    // The closing dash ends the number: "12-45-" is no prefix of "12-456-7", though "12-45" would
    // be.
    return std::to_string(pid) + "-" + std::to_string(start) + "-";
  }

  // The note's path, or empty when it could not be written.
  std::string WriteNote(HWND window, uint32_t thread, const char16_t* class_name, const char16_t* title) {
    std::string folder;
    // Without a start time or a folder the window stays known to this process only.
    if (own_start_ == 0 || !NotesFolder(&folder)) return std::string();
    const uint32_t pid = static_cast<uint32_t>(getpid());
    const std::string name = NamePrefix(pid, own_start_) + std::to_string(reinterpret_cast<uintptr_t>(window));
    const std::string path = folder + "/" + name, hidden = folder + "/." + name;
    const std::string text =
        NoteText(pid, own_start_, thread, class_name != nullptr ? class_name : u"", title != nullptr ? title : u"");
    // A leftover from an interrupted write would make O_EXCL fail. Creating the file anew with
    // mode 0600 also meets the owner and mode checks of ReadNoteFile.
    unlink(hidden.c_str());
    int fd = open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::string();
    // A short write counts as failure. On the next line close stands first in the condition, so
    // the descriptor is closed either way.
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    written = close(fd) == 0 && written;
    // The rename shows the finished note in one step. Until then the leading dot makes searches
    // skip it, so no reader sees half a note.
    if (!written || rename(hidden.c_str(), path.c_str()) != 0) {
      unlink(hidden.c_str());
      return std::string();
    }
    return path;
  }

  HWND RemoteHandle(const std::string& note_path, const Note& note) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Repeated searches that find the same note return the same handle, so the table does not grow
    // with each search.
    auto it = by_note_.find(note_path);
    if (it != by_note_.end()) return reinterpret_cast<HWND>(it->second);
    uintptr_t handle = next_remote_;
    next_remote_ += kHandleStep;
    remote_[handle] = RemoteWindow{note.pid, note.start, note.thread, note_path};
    by_note_[note_path] = handle;
    return reinterpret_cast<HWND>(handle);
  }

  void WithdrawAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [handle, local] : local_) {
      if (!local.note_path.empty()) unlink(local.note_path.c_str());
      // The entries stay, but with the path cleared a Withdraw that comes later during exit does
      // not unlink again.
      local.note_path.clear();
    }
  }

  std::mutex mutex_;
  // Set only in the constructor, so it is read without the mutex.
  uint64_t own_start_ = 0;
  bool exit_hook_ = false;
  std::unordered_map<uintptr_t, LocalWindow> local_;
  // This map and by_note_ are two views of the same entries, by handle and by note path; they must
  // change together under the mutex.
  std::unordered_map<uintptr_t, RemoteWindow> remote_;
  std::unordered_map<std::string, uintptr_t> by_note_;
  uintptr_t next_remote_ = kFirstRemoteHandle;
};

// Waits until the process has ended; false when `timeout_ms` passed first.
bool WaitGone(const ChildProcess& process, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so retries after a signal do not lengthen the wait. A pidfd
  // becomes readable when its process ends, which is what poll waits for.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{process.pidfd(), POLLIN, 0};
    // Rounded up: 0.4 ms left gives a 1 ms wait, where rounding down would poll with 0 and spin
    // until the deadline.
    int left = static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
    int r = poll(&p, 1, left > 0 ? left : 0);
    if (r == 1) return true;
    if (r == 0 && left <= 0) return false;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

namespace internal {

void AnnounceWindow(HWND window, uint32_t thread_id, const char16_t* class_name, const char16_t* title) {
  Announcements::Instance().Announce(window, thread_id, class_name, title);
}

void WithdrawWindow(HWND window) { Announcements::Instance().Withdraw(window); }

}  // namespace internal

HWND FindWindowW(const char16_t* class_name, const char16_t* window_name) {
  HWND found = Announcements::Instance().Find(class_name, window_name);
  if (found == nullptr) SetLastError(ERROR_FILE_NOT_FOUND);
  return found;
}

uint32_t GetWindowThreadProcessId(HWND window, uint32_t* process_id) {
  // Windows of this process are answered from the window table, without looking at notes. Other
  // handles must come from an earlier FindWindowW, which is what fills the remote table.
  if (std::shared_ptr<internal::Window> w = internal::WindowTable::Instance().Find(window)) {
    if (process_id != nullptr) *process_id = GetCurrentProcessId();
    return w->owner_thread;
  }
  RemoteWindow remote;
  if (!Announcements::Instance().Remote(window, &remote)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (process_id != nullptr) *process_id = remote.pid;
  return remote.thread;
}

bool EndTask(HWND window, bool, bool force) {
  Announcements& announcements = Announcements::Instance();
  // For a window of this process, true means only that WM_CLOSE was posted, not that the window
  // has closed; `force` plays no part.
  if (internal::WindowTable::Instance().Find(window)) return PostMessageW(window, WM_CLOSE, 0, 0);
  RemoteWindow remote;
  if (!announcements.Remote(window, &remote)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  std::shared_ptr<ChildProcess> process;
  // The process is opened before its start time is checked. In the other order, the id could pass
  // to a new process between the check and the open.
  if (uint32_t error = ChildProcess::Open(remote.pid, &process); error != ERROR_SUCCESS) {
    SetLastError(error == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // The pidfd names the process that held the id when it was opened; if
  // that process still started at the note's time, it is the announcer.
  uint64_t start = 0;
  if (!ProcessStartTime(remote.pid, &start)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (start != remote.start || !ProcessRunsAsCaller(remote.pid)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // A signal that cannot be sent is taken to mean the process is already gone. Without `force` the
  // call gives up after about 1 s with ERROR_TIMEOUT; with it, SIGKILL follows and up to 10 s more
  // are allowed.
  bool gone = process->Signal(SIGTERM) != ERROR_SUCCESS || WaitGone(*process, kGraceMs);
  if (!gone && force) gone = process->Signal(SIGKILL) != ERROR_SUCCESS || WaitGone(*process, kKillWaitMs);
  if (!gone) {
    SetLastError(ERROR_TIMEOUT);
    return false;
  }
  unlink(remote.note_path.c_str());  // a killed process cannot take it back
  // From here on the handle is unknown, and using it again fails with ERROR_INVALID_WINDOW_HANDLE.
  announcements.ForgetRemote(window);
  return true;
}

}  // namespace win
