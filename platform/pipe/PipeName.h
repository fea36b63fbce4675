// Where a pipe name lives on the file system.
//
// A pipe name is "\\.\pipe\" followed by the pipe's own name. As Win32 reads
// it, "/" stands for "\" anywhere, the prefix may be in any case, and the own
// name is compared without regard to (ASCII) case. The own name may hold
// "\" (a channel name may be a whole path), but it must not be empty and no
// "\"-separated part of it may be "." or "..", which Win32 would resolve
// out of the pipe namespace.
//
// Whatever the name, its socket is a file directly in the private pipe
// folder ("<runtime folder>/pipe", see RuntimeFolder.h) named by a digest of
// the own name, prefixed by a readable part of its last component, so no
// name can reach another folder and long names still fit a socket address.
#ifndef NIMBREL_PLATFORM_PIPE_PIPENAME_H_
#define NIMBREL_PLATFORM_PIPE_PIPENAME_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::platform {

struct PipePath {
  std::string key;     // the own name as compared: UTF-8, ASCII lower-cased
  std::string socket;  // the socket file
  std::string lock;    // held by the process that serves the pipe
};

// The key of a full pipe name. ERROR_NOT_SUPPORTED when it lacks the
// "\\.\pipe\" prefix, ERROR_INVALID_NAME when the own name breaks the rules
// above.
uint32_t PipeKey(std::u16string_view name, std::string* key);

// PipeKey, then the paths, making and checking the private pipe folder on
// the way (the errors of PrivateRuntimeFolder); ERROR_FILENAME_EXCED_RANGE
// when the runtime folder is too long for a socket address.
uint32_t ResolvePipeName(std::u16string_view name, PipePath* path);

}  // namespace nimbrel::platform

#endif  // NIMBREL_PLATFORM_PIPE_PIPENAME_H_
