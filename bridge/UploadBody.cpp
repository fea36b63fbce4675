#include "bridge/UploadBody.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

constexpr size_t kCopyBufferSize = 65535;
// One copy_file_range call at most; the kernel caps a call near 2 GiB.
constexpr uint64_t kKernelCopyStep = uint64_t{1} << 30;

// Up to `size` bytes; fewer only at the end of the file or on an error.
uint64_t ReadUpTo(int fd, uint8_t* out, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  return done;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The errors with which copy_file_range says "not here", not "failed".
bool KernelCopyRefused(int error) {
  return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP || error == EBADF;
}

// Both offsets move with each call, so a refusal part-way through leaves the
// read and write fallback exactly where the kernel stopped.
bool CopyBytes(int from, int to, uint64_t size) {
  uint64_t left = size;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr,
                                        static_cast<size_t>(left < kKernelCopyStep ? left : kKernelCopyStep), 0);
    if (n > 0) {
      left -= static_cast<uint64_t>(n);
      continue;
    }
    // Some filesystems answer 0 where they cannot copy: the reads below
    // tell that from a file that ended early.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (!KernelCopyRefused(errno)) return false;
    break;
  }
  if (left == 0) return true;
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kCopyBufferSize]);
  if (!chunk) return false;
  while (left > 0) {
    const uint64_t want = left < kCopyBufferSize ? left : kCopyBufferSize;
    const uint64_t got = ReadUpTo(from, chunk.get(), want);
    if (got != want || !WriteAll(to, chunk.get(), static_cast<size_t>(got))) return false;
    left -= got;
  }
  return true;
}

}  // namespace

std::unique_ptr<uint8_t[]> ReadUploadBody(int source, uint64_t size, std::string_view head, std::string_view tail) {
  const uint64_t total = head.size() + size + tail.size();
  if (total < size || total > SIZE_MAX) return nullptr;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[total]);
  if (!buffer) return nullptr;
  uint8_t* at = buffer.get();
  if (!head.empty()) std::memcpy(at, head.data(), head.size());
  at += head.size();
  if (ReadUpTo(source, at, size) != size) return nullptr;
  at += size;
  if (!tail.empty()) std::memcpy(at, tail.data(), tail.size());
  return buffer;
}

bool WriteUploadBody(int source, uint64_t size, std::string_view head, std::string_view tail, int out) {
  return WriteAll(out, head.data(), head.size()) && CopyBytes(source, out, size) &&
         WriteAll(out, tail.data(), tail.size());
}
