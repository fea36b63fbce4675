/*
 * Finds or makes a directory that the effective user alone can enter, and hands out its path only
 * once the opened directory has passed the checks. Both entry points build a path, send it through
 * the same make-then-verify helper and write the caller's string on success alone. The subfolder
 * call checks just its last component, so it relies on a parent that has passed already.
 */
#include "platform/pipe/RuntimeFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/system/system.h"

namespace nimbrel::platform {
namespace {

// Opening without following links and checking the open folder leaves no
// gap between the check and what it checks.
uint32_t MakePrivateFolder(const std::string& path) {
  // EEXIST is no failure: another process may have made the folder a moment ago, and the checks
  // below decide whether it can be used.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return errno == ENOENT || errno == ENOTDIR ? win::ERROR_PATH_NOT_FOUND : win::ERROR_ACCESS_DENIED;
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return win::ERROR_ACCESS_DENIED;
  struct stat st;
  // Mode 0750 leaves 050 under the mask and is refused; 0700 leaves 0.
  bool own = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
  close(fd);
  return own ? win::ERROR_SUCCESS : win::ERROR_ACCESS_DENIED;
}

}  // namespace

uint32_t PrivateRuntimeFolder(std::string* path) {
  std::string folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    folder = std::string(runtime) + "/brevant";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    folder = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/brevant-" + std::to_string(geteuid());
  }
  uint32_t error = MakePrivateFolder(folder);
  if (error == win::ERROR_SUCCESS) *path = std::move(folder);
  return error;
}

uint32_t PrivateSubfolder(const std::string& parent, const std::string& name, std::string* path) {
  // A slash or ".." would lead out of `parent`, and "." would name `parent` itself.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return win::ERROR_INVALID_PARAMETER;
  }
  std::string folder = parent + "/" + name;
  uint32_t error = MakePrivateFolder(folder);
  if (error == win::ERROR_SUCCESS) *path = std::move(folder);
  return error;
}

}  // namespace nimbrel::platform
