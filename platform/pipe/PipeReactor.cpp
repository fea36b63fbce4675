#include "platform/pipe/PipeReactor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/pipe/PipeObject.h"

namespace nimbrel::platform {

PipeReactor* PipeReactor::Get() {
  static PipeReactor* reactor = []() -> PipeReactor* {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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

void PipeReactor::Watch(const std::shared_ptr<PipeObject>& pipe) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pipes_.emplace(pipe.get(), pipe);
  }
  Wake();
}

void PipeReactor::Wake() {
  uint64_t one = 1;
  while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void PipeReactor::Loop() {
  std::vector<std::shared_ptr<PipeObject>> live;
  std::vector<std::weak_ptr<PipeObject>> polled;
  std::vector<pollfd> fds;
  for (;;) {
    live.clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = pipes_.begin(); it != pipes_.end();) {
        if (auto pipe = it->second.lock()) {
          live.push_back(std::move(pipe));
          ++it;
        } else {
          it = pipes_.erase(it);
        }
      }
    }
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    polled.clear();
    for (const auto& pipe : live) {
      pollfd fd;
      if (pipe->Interest(&fd)) {
        fds.push_back(fd);
        polled.push_back(pipe);
      }
    }
    live.clear();  // no strong reference while polling: a closed handle must end its pipe

    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) continue;
    if (fds[0].revents != 0) {
      uint64_t drained;
      while (read(wake_fd_, &drained, sizeof drained) < 0 && errno == EINTR) {
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (auto pipe = polled[i - 1].lock()) pipe->Progress();
    }
  }
}

}  // namespace nimbrel::platform
