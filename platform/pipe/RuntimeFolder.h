// The user's private runtime folder of the product, where pipes and other
// rendezvous files live.
#ifndef NIMBREL_PLATFORM_PIPE_RUNTIMEFOLDER_H_
#define NIMBREL_PLATFORM_PIPE_RUNTIMEFOLDER_H_

#include <cstdint>
#include <string>

namespace nimbrel::platform {

// "$XDG_RUNTIME_DIR/brevant", or "${TMPDIR:-/tmp}/brevant-<uid>" when
// XDG_RUNTIME_DIR is unset, empty or relative. Made 0700 when missing; an
// existing one is used only when it is a folder (not a symbolic link) owned
// by the user that nobody else may read, write or enter. A Windows error
// code: ERROR_SUCCESS with `*path` set; ERROR_ACCESS_DENIED for a folder
// that fails the checks; ERROR_PATH_NOT_FOUND when the parent is missing.
uint32_t PrivateRuntimeFolder(std::string* path);

// `name` below `parent` (one plain component), made and checked the same
// way.
uint32_t PrivateSubfolder(const std::string& parent, const std::string& name, std::string* path);

}  // namespace nimbrel::platform

#endif  // NIMBREL_PLATFORM_PIPE_RUNTIMEFOLDER_H_
