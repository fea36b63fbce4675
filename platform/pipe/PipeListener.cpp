#include "platform/pipe/PipeListener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/pipe/pipe.h"

namespace nimbrel::platform {
namespace {

// Listeners by pipe key. An entry whose listener is being destroyed stays
// until its destructor has given the name up, so a new listener for the
// same name waits for that instead of finding the name still locked.
struct Registry {
  struct Entry {
    const PipeListener* listener;
    std::weak_ptr<PipeListener> weak;
  };
  std::mutex mutex;
  std::condition_variable released;
  std::unordered_map<std::string, Entry> entries;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // outlives static destructors
  return *registry;
}

struct flock WholeFileLock(short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

uint32_t SocketError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS ? win::ERROR_NO_SYSTEM_RESOURCES
                                                                                 : win::ERROR_ACCESS_DENIED;
}

}  // namespace

uint32_t PipeListener::Acquire(const PipePath& path, uint32_t max_instances, bool first_instance,
                               std::shared_ptr<PipeListener>* listener) {
  Registry& registry = TheRegistry();
  std::unique_lock<std::mutex> lock(registry.mutex);
  for (;;) {
    auto it = registry.entries.find(path.key);
    if (it == registry.entries.end()) break;
    if (std::shared_ptr<PipeListener> live = it->second.weak.lock()) {
      if (first_instance) return win::ERROR_ACCESS_DENIED;
      if (live->instances_ >= live->max_instances_) return win::ERROR_PIPE_BUSY;
      ++live->instances_;
      *listener = std::move(live);
      return win::ERROR_SUCCESS;
    }
    registry.released.wait(lock);
  }

  // Open file description locks: they belong to this descriptor alone, so
  // they also hold against another listener of this very process.
  int lock_fd = open(path.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return SocketError(errno);
  struct stat st;
  struct flock whole = WholeFileLock(F_WRLCK);
  if (fstat(lock_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      fcntl(lock_fd, F_OFD_SETLK, &whole) != 0) {
    close(lock_fd);
    return win::ERROR_ACCESS_DENIED;
  }
  unlink(path.socket.c_str());  // a stale socket: its server is gone, since we hold the lock

  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    uint32_t error = SocketError(errno);
    close(lock_fd);
    return error;
  }
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.socket.c_str(), path.socket.size() + 1);
  // The folder is private, so the moment before chmod exposes nothing.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || chmod(path.socket.c_str(), 0600) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    uint32_t error = SocketError(errno);
    unlink(path.socket.c_str());
    close(fd);
    close(lock_fd);
    return error;
  }
  std::shared_ptr<PipeListener> made(new PipeListener(path, fd, lock_fd, max_instances));
  registry.entries[path.key] = Registry::Entry{made.get(), made};
  *listener = std::move(made);
  return win::ERROR_SUCCESS;
}

bool PipeListener::IsServed(const PipePath& path) {
  int lock_fd = open(path.lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (lock_fd < 0) return false;
  struct flock probe = WholeFileLock(F_WRLCK);
  bool served = fcntl(lock_fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(lock_fd);
  return served;
}

PipeListener::~PipeListener() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.entries.find(key_);
  if (it != registry.entries.end() && it->second.listener == this) registry.entries.erase(it);
  unlink(socket_path_.c_str());  // while the lock is still held: never another server's socket
  close(fd_);
  close(lock_fd_);
  registry.released.notify_all();
}

void PipeListener::ReleaseInstance() {
  std::lock_guard<std::mutex> lock(TheRegistry().mutex);
  --instances_;
}

}  // namespace nimbrel::platform
