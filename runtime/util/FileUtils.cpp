/*
 * Works out extensions and MIME types from path text, reads and deletes files through POSIX calls,
 * and hands out names for temporary files. The text helpers look only at characters, while the
 * functions that take a path to the file system first refuse an empty one or one with a NUL.
 * ReadFileContents opens through OpenRegularFile and so gets the same type check. The one shared
 * state is the temporary folder, guarded by a mutex and made when the first temporary path is
 * asked for.
 */
#include "runtime/util/FileUtils.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace {

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// Extensions stand here in lower case with their dot, because the lookup compares them exactly
// with what GetFileExtensionLower returns.
constexpr MimeEntry kMimeTable[] = {
    {".bmp", "image/bmp"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".gif", "image/gif"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rtf", "application/msword"},
    {".txt", "text/plain"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".zip", "application/zip"},
};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string_view LastComponent(std::string_view path) {
  // i stops just past the last separator: "a/b.txt" gives "b.txt", "a/" gives an empty text, and a
  // path without a separator comes back whole.
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1])) --i;
  return path.substr(i);
}

bool Usable(const std::string& path) { return !path.empty() && path.find('\0') == std::string::npos; }

// The process's private folder for temporary files, removed at exit by the
// process that made it (a forked child makes its own).
class PrivateTempFolder {
 public:
  ~PrivateTempFolder() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A forked child inherits path_ as well; without the pid test its exit would delete files the
    // parent still uses.
    if (!path_.empty() && owner_ == getpid()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }

  std::string Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    // In a forked child path_ still names the parent's folder, so the child makes another under
    // its own pid.
    if (path_.empty() || owner_ != getpid()) {
      path_.clear();
      std::error_code ec;
      const fs::path base = fs::temp_directory_path(ec);
      if (ec) return std::string();
      // mkdtemp overwrites the six X characters in place, so it needs a writable string, which
      // then holds the real path.
      std::string pattern = (base / "nimbrel-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) return std::string();  // mkdtemp makes it 0700
      path_ = std::move(pattern);
      owner_ = getpid();
    }
    return path_;
  }

 private:
  std::mutex mutex_;
  std::string path_;
  pid_t owner_ = 0;
};

PrivateTempFolder& TempFolder() {
  static PrivateTempFolder folder;
  return folder;
}

}  // namespace

std::string GetFileExtensionLower(std::string_view path) {
  const std::string_view name = LastComponent(path);
  // The last dot of either name is also its last character, so both would otherwise give "." as
  // their extension.
  if (name == "." || name == "..") return std::string();
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string();
  // The dot stays in the result: "Report.PDF" gives ".pdf", "a.tar.gz" gives ".gz", and ".profile"
  // is extension from end to end.
  std::string extension(name.substr(dot));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

std::string GetMimeTypeForPath(std::string_view path) {
  const std::string extension = GetFileExtensionLower(path);
  for (const MimeEntry& entry : kMimeTable) {
    if (entry.extension == extension) return std::string(entry.type);
  }
  return "application/octet-stream";
}

std::string GetFileNameFromPath(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1])) return std::string(path.substr(i));
  }
  return std::string();
}

bool FileExists(const std::string& path) {
  if (!Usable(path)) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::u8path(path), ec);
}

bool GetFileSizeText(const std::string& path, std::string* out) {
  out->clear();
  if (!Usable(path)) return false;
  std::error_code ec;
  // On failure file_size returns the largest uintmax_t, so ec has to be tested before the number
  // is used.
  const uintmax_t size = fs::file_size(fs::u8path(path), ec);
  if (ec) return false;
  out->append(std::to_string(size));
  return true;
}

int OpenRegularFile(const std::string& path, uint64_t* size) {
  if (!Usable(path)) return -1;
  // Without O_NONBLOCK the open of a FIFO waits for a writer, for ever.
  // Reads of a regular file never block, so the flag may stay set.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // Written on success only; after -1 the caller's variable still holds its old value.
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

uint64_t ReadFileContents(const std::string& path, void* buffer, uint64_t size) {
  uint64_t length = 0;
  const int fd = OpenRegularFile(path, &length);
  if (fd < 0) return 0;
  uint64_t result = 0;
  if (buffer == nullptr) {
    // This is the length at the moment of opening, so the file may have grown or shrunk by the
    // time a second call reads it.
    result = length;
  } else {
    auto* p = static_cast<char*>(buffer);
    // read may deliver less than asked, so it is repeated until the buffer is full or the file
    // ends. An interrupting signal is retried; any other error ends the loop, and the bytes read
    // so far still count.
    while (result < size) {
      const ssize_t n = ::read(fd, p + result, size - result);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result += static_cast<uint64_t>(n);
    }
  }
  ::close(fd);
  return result;
}

bool DeleteFileByPath(const std::string& path) {
  if (!Usable(path)) return false;
  // unlink removes a symbolic link itself, not the file it points to.
  return ::unlink(path.c_str()) == 0;
}

std::string MakeUniqueTempFilePath() {
  const std::string folder = TempFolder().Get();
  if (folder.empty()) return std::string();
  static constexpr char kHex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[8];
    // A failed or short draw uses up one attempt, which keeps the loop finite when no random bytes
    // can be had.
    if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) continue;
    std::string path = folder;
    path.push_back('/');
    for (int i = 0; i < 16; ++i) {
      if (i > 0 && i % 4 == 0) path.push_back('-');
      // Each byte gives two digits, the high half first, so 8 bytes make 16 digits with a dash
      // before digits 4, 8 and 12.
      const unsigned char byte = random[i / 2];
      path.push_back(kHex[i % 2 == 0 ? byte >> 4 : byte & 0xF]);
    }
    struct stat st;
    // lstat does not follow links, so a dangling link counts as taken. Only ENOENT shows that the
    // name is free; any other error leads to another attempt.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  }
  return std::string();
}
