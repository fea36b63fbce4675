// The one thread that completes overlapped pipe operations nobody else
// drives. A pipe's descriptor is in the thread's epoll set (one-shot) only
// while an operation waits and no waiting thread polls the descriptor
// itself, so the thread sleeps through the round trips that the waiters
// complete. Changing the set never wakes the thread. It holds pipes weakly,
// so a closed handle ends its pipe even while the thread waits.
#ifndef NIMBREL_PLATFORM_PIPE_PIPEREACTOR_H_
#define NIMBREL_PLATFORM_PIPE_PIPEREACTOR_H_

#include <cstdint>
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

  // A token that names `pipe` in the set until Forget.
  uint64_t Enroll(std::weak_ptr<PipeObject> pipe);
  void Forget(uint64_t token);

  // Adds `fd` to the set for one turn (PipeObject::ReactorProgress) once it
  // is ready for `events`; false when the system refuses (no memory, too
  // many watches). A descriptor stays in the set until Remove, also after
  // close when another descriptor shares its file.
  bool Add(int fd, uint64_t token, short events);
  // Arms `fd`, in the set already, for another turn.
  void Arm(int fd, uint64_t token, short events);
  void Remove(int fd);

 private:
  explicit PipeReactor(int epoll_fd) : epoll_fd_(epoll_fd) {}
  void Loop();

  const int epoll_fd_;
  std::mutex mutex_;
  uint64_t next_token_ = 1;
  std::unordered_map<uint64_t, std::weak_ptr<PipeObject>> pipes_;
};

}  // namespace nimbrel::platform

#endif  // NIMBREL_PLATFORM_PIPE_PIPEREACTOR_H_
