/*
 * One detached thread waits on an epoll set and gives each pipe whose descriptor is ready its
 * turn. A pipe enrolls for a token, adds, arms and removes descriptors under it, and forgets it
 * when destroyed. Events carry the token, not a pointer, so one that outlives its pipe finds
 * nothing.
 */
#include "platform/pipe/PipeReactor.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/pipe/PipeObject.h"

namespace nimbrel::platform {
namespace {

uint32_t EpollEvents(short events) {
  // One report disarms the descriptor until Arm; ReactorProgress relies on this when it zeroes
  // armed_.
  uint32_t out = EPOLLONESHOT;
  if (events & POLLIN) out |= EPOLLIN;
  if (events & POLLOUT) out |= EPOLLOUT;
  return out;
}

}  // namespace

PipeReactor* PipeReactor::Get() {
  // Initialised once: a failure is kept too, and later calls get null without a retry.
  static PipeReactor* reactor = []() -> PipeReactor* {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return nullptr;
    auto* made = new PipeReactor(fd);  // lives as long as the process
    try {
      std::thread([made] { made->Loop(); }).detach();
    } catch (const std::system_error&) {
      close(fd);
      delete made;
      return nullptr;
    }
    return made;
  }();
  return reactor;
}

uint64_t PipeReactor::Enroll(std::weak_ptr<PipeObject> pipe) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t token = next_token_++;
  pipes_.emplace(token, std::move(pipe));
  return token;
}

void PipeReactor::Forget(uint64_t token) {
  std::lock_guard<std::mutex> lock(mutex_);
  pipes_.erase(token);
}

bool PipeReactor::Add(int fd, uint64_t token, short events) {
  epoll_event event{};
  event.events = EpollEvents(events);
  event.data.u64 = token;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void PipeReactor::Arm(int fd, uint64_t token, short events) {
  epoll_event event{};
  event.events = EpollEvents(events);
  event.data.u64 = token;
  // Cannot fail for a descriptor that Add took: a modification allocates nothing.
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event);
}

void PipeReactor::Remove(int fd) { epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

void PipeReactor::Loop() {
  epoll_event events[64];
  for (;;) {
    // An interrupted wait returns -1, which skips the loop below and waits again.
    const int ready = epoll_wait(epoll_fd_, events, 64, -1);
    for (int i = 0; i < ready; ++i) {
      // Declared outside the lock's scope: ReactorProgress takes the pipe's mutex, under which
      // pipes call Enroll, and dropping a last reference here runs Forget. Either would deadlock
      // with mutex_ held.
      std::shared_ptr<PipeObject> pipe;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pipes_.find(events[i].data.u64);
        if (it != pipes_.end()) pipe = it->second.lock();
      }
      if (pipe) pipe->ReactorProgress();
    }
  }
}

}  // namespace nimbrel::platform
