/*
 * Loads a per-user key from a file in the user's configuration folder, making it from random bytes
 * on first use. Load makes and checks the folder, opens the file, calling CreateKey first when
 * there is none, and accepts only a regular file of exactly kSize bytes that the effective user
 * owns and nobody else has rights to. The result is a Win32 error code, and the key buffer is
 * wiped when the opened file is refused and on destruction.
 */
#include "platform/dpapi/UserKey.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/system/system.h"

namespace nimbrel::platform {
namespace {

// Relative values are passed over, and the password database is asked only when HOME is missing or
// relative. An empty result means that no absolute folder was found.
std::string ConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    passwd* pw = getpwuid(geteuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] != '/') return std::string();
  return std::string(home) + "/.config";
}

// Makes every missing level of `dir` with mode 0700.
bool MakeFolders(const std::string& dir) {
  // The search starts at 1 to skip the root slash: "/a/b" gives "/a", then the whole path once
  // find returns npos, which ends the loop.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string level = dir.substr(0, slash);
    if (mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// A folder somebody else could swap the key in is refused.
bool FolderIsPrivate(const std::string& dir) {
  struct stat st;
  // lstat does not follow a link, so a symbolic link in the folder's place fails S_ISDIR.
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool ReadFully(int fd, unsigned char* out, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, out, n);
    if (r < 0 && errno == EINTR) continue;
    // End of file before n bytes counts as failure; a short read just goes round again.
    if (r <= 0) return false;
    out += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFully(int fd, const unsigned char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes a new key to a private temporary file and links it in place, so a
// reader never sees half a key and two first users agree on one key.
uint32_t CreateKey(const std::string& dir, const std::string& path) {
  unsigned char key[UserKey::kSize];
  if (RAND_priv_bytes(key, sizeof key) != 1) return win::ERROR_NOT_ENOUGH_MEMORY;
  std::string tmp = dir + "/.dpapi.key.XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) {
    OPENSSL_cleanse(key, sizeof key);
    return win::ERROR_ACCESS_DENIED;
  }
  // Synced before the link, so the final name is not given to data that has yet to reach the disk.
  bool written = WriteFully(fd, key, sizeof key) && fsync(fd) == 0;
  OPENSSL_cleanse(key, sizeof key);
  close(fd);
  // link never replaces an existing file: on EEXIST the other creator's key stays and this one
  // goes with the temporary name. Load therefore reads the key back from the file.
  bool linked = written && (link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST);
  unlink(tmp.c_str());
  return linked ? win::ERROR_SUCCESS : win::ERROR_ACCESS_DENIED;
}

}  // namespace

std::string UserKey::Path() {
  std::string home = ConfigHome();
  return home.empty() ? home : home + "/brevant/dpapi.key";
}

UserKey::~UserKey() { OPENSSL_cleanse(key_, sizeof key_); }

uint32_t UserKey::Load() {
  std::string path = Path();
  if (path.empty()) return win::ERROR_ACCESS_DENIED;
  std::string dir = path.substr(0, path.rfind('/'));
  if (!MakeFolders(dir) || !FolderIsPrivate(dir)) return win::ERROR_ACCESS_DENIED;

  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (uint32_t error = CreateKey(dir, path); error != win::ERROR_SUCCESS) return error;
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return win::ERROR_ACCESS_DENIED;
  struct stat st;
  uint32_t error = win::ERROR_SUCCESS;
  // Checks the open descriptor, not the path, so the file examined is the one read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    error = win::ERROR_ACCESS_DENIED;
  } else if (st.st_size != static_cast<off_t>(kSize) || !ReadFully(fd, key_, kSize)) {
    error = win::ERROR_ACCESS_DENIED;  // a damaged key is no key
  }
  close(fd);
  // A failed read may have left part of a key in the buffer.
  if (error != win::ERROR_SUCCESS) OPENSSL_cleanse(key_, sizeof key_);
  return error;
}

}  // namespace nimbrel::platform
