// Stands for the system's Shell32 library in the system folder, for callers
// that load it by path and look its known-folder call up by name.
#include "platform/shell/shell.h"

extern "C" __attribute__((visibility("default"))) win::HRESULT SHGetKnownFolderPath(
    const win::KNOWNFOLDERID& folder_id, uint32_t flags, win::HANDLE token, char16_t** path) {
  return win::SHGetKnownFolderPath(folder_id, flags, token, path);
}
