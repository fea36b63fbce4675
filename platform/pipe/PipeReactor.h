// The one thread that completes overlapped pipe operations. It polls the
// descriptors of the pipes that have an operation waiting and lets a pipe
// make progress when its descriptor is ready. It holds pipes weakly, so a
// closed handle ends its pipe even while the thread polls.
#ifndef NIMBREL_PLATFORM_PIPE_PIPEREACTOR_H_
#define NIMBREL_PLATFORM_PIPE_PIPEREACTOR_H_

#include <memory>
#include <mutex>
#include <unordered_map>

namespace nimbrel::platform {

class PipeObject;

class PipeReactor {
 public:
  // The process's reactor, its thread started on first use; null when the
  // thread cannot be started. Never destroyed.
  static PipeReactor* Get();

  // `pipe` has an operation waiting; call without holding the pipe's lock.
  void Watch(const std::shared_ptr<PipeObject>& pipe);
  // Makes the thread rebuild its poll set (a descriptor was closed or
  // replaced, so the thread lets go of it at once).
  void Wake();

 private:
  explicit PipeReactor(int wake_fd) : wake_fd_(wake_fd) {}
  void Loop();

  const int wake_fd_;
  std::mutex mutex_;
  std::unordered_map<const PipeObject*, std::weak_ptr<PipeObject>> pipes_;
};

}  // namespace nimbrel::platform

#endif  // NIMBREL_PLATFORM_PIPE_PIPEREACTOR_H_
