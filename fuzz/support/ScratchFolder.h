// A private folder for the files a fuzz target makes, created at the first
// call and removed when the process ends normally. It is on a memory file
// system when there is one, so that the syncs of a store cost nothing.
#ifndef NIMBREL_FUZZ_SUPPORT_SCRATCHFOLDER_H_
#define NIMBREL_FUZZ_SUPPORT_SCRATCHFOLDER_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace nimbrel::fuzz {

inline const std::string& ScratchFolder() {
  // Never destroyed: the exit handler still needs it.
  static const std::string* const folder = [] {
    const char* tmp = getenv("TMPDIR");
    const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp != nullptr && *tmp ? tmp : "/tmp";
    std::string pattern = base + "/nimbrel_fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchFolder(), ec);
    });
    return new std::string(pattern);
  }();
  return *folder;
}

}  // namespace nimbrel::fuzz

#endif  // NIMBREL_FUZZ_SUPPORT_SCRATCHFOLDER_H_
