/*
 * Answers from the text files of /proc when a process started and whether it runs as the calling
 * user. Both checks read their file through one helper and answer false when it is unreadable or
 * lacks the expected fields.
 */
#include "platform/process/ProcessIdentity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace nimbrel::platform {
namespace {

// A small /proc file, whole; empty when it cannot be read.
std::string ReadProcFile(uint32_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string text;
  char buffer[1024];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Tested before the append, so the text never exceeds 16384 + 1024 bytes.
    if (n <= 0 || text.size() > 16384) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace

bool ProcessStartTime(uint32_t pid, uint64_t* start) {
  if (pid == 0) return false;
  const std::string stat = ReadProcFile(pid, "stat");
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses,
  // so the fields are counted after its last ")".
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  size_t at = close + 2;
  // Nineteen steps (22 - 3) each move past one space, which leaves `at` on the start time.
  for (int field = 3; field < 22; ++field) {  // the state is field 3
    at = stat.find(' ', at);
    if (at == std::string::npos) return false;
    ++at;
  }
  char* end = nullptr;
  const unsigned long long value = std::strtoull(stat.c_str() + at, &end, 10);
  if (end == stat.c_str() + at) return false;
  *start = value;
  return true;
}

bool ProcessRunsAsCaller(uint32_t pid) {
  if (pid == 0) return false;
  const std::string status = ReadProcFile(pid, "status");
  // The newline ties the match to the start of a line; the 5 added below skips it and "Uid:", and
  // strtoul skips the white space before each id.
  const size_t line = status.find("\nUid:");
  if (line == std::string::npos) return false;
  const char* p = status.c_str() + line + 5;
  char* end = nullptr;
  const unsigned long real = std::strtoul(p, &end, 10);
  if (end == p) return false;
  p = end;
  const unsigned long effective = std::strtoul(p, &end, 10);
  if (end == p) return false;
  const uid_t me = geteuid();
  // A set-user-id program of another user fails here even when the caller started it, since its
  // effective user differs.
  return real == me && effective == me;
}

}  // namespace nimbrel::platform
