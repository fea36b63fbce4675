// The listening socket of one pipe served by this process, shared by all of
// its server instances. The process that serves a name holds a lock on the
// name's lock file, so a second process cannot take the name over and a
// socket left by a server that died is known to be stale. Lock files stay
// when their pipe goes: removing one would let two servers lock two
// different files of the same name.
#ifndef NIMBREL_PLATFORM_PIPE_PIPELISTENER_H_
#define NIMBREL_PLATFORM_PIPE_PIPELISTENER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/pipe/PipeName.h"

namespace nimbrel::platform {

class PipeListener {
 public:
  // The listener of `path` for one more instance: the existing one of this
  // process, or a new one (then bound, made 0600 and listening). A Windows
  // error code: ERROR_PIPE_BUSY when `max_instances` (that of the first
  // instance) are in use, ERROR_ACCESS_DENIED when `first_instance` and the
  // pipe exists or when another process serves the name.
  static uint32_t Acquire(const PipePath& path, uint32_t max_instances, bool first_instance,
                          std::shared_ptr<PipeListener>* listener);

  // True when some process serves the pipe of `path` (its lock is held).
  static bool IsServed(const PipePath& path);

  // Removes the socket, then gives the name up.
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  int fd() const { return fd_; }
  // An instance made by Acquire has gone.
  void ReleaseInstance();

 private:
  PipeListener(const PipePath& path, int fd, int lock_fd, uint32_t max_instances)
      : key_(path.key), socket_path_(path.socket), fd_(fd), lock_fd_(lock_fd), max_instances_(max_instances) {}

  const std::string key_;
  const std::string socket_path_;
  const int fd_;
  const int lock_fd_;
  const uint32_t max_instances_;
  uint32_t instances_ = 1;  // guarded by the registry's mutex
};

}  // namespace nimbrel::platform

#endif  // NIMBREL_PLATFORM_PIPE_PIPELISTENER_H_
