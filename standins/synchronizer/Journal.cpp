/*
 * Appends one JSON object per line to a file that several processes may share. One mutex covers
 * both the numbering and the writing, so this process's lines land in the order of their "n".
 * Until Open succeeds with a folder, Write returns at once.
 */
#include "standins/synchronizer/Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nimbrel::sync {

bool Journal::Open(const std::string& folder, std::string* error) {
  if (folder.empty()) return true;
  path_ = folder + "/journal.jsonl";
  fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st;
  // The checks look at the open descriptor rather than the path, so they concern the very file
  // written to. fchmod is needed because open applies its mode only to a file it creates.
  if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      fchmod(fd_, 0600) != 0) {
    *error = "cannot write the journal " + path_ + ": " + std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

Journal::~Journal() {
  if (fd_ >= 0) close(fd_);
}

void Journal::Write(const std::string& event, nlohmann::json entry) {
  if (fd_ < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // These three keys replace any of the same name in the caller's entry.
  entry["event"] = event;
  entry["n"] = next_++;
  entry["pid"] = static_cast<int64_t>(getpid());
  // Invalid UTF-8 from a peer is written as U+FFFD, never refused.
  const std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // One write per line, so a reader never sees half an entry of a whole one.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(fd_, line.data() + done, line.size() - done);
    // A signal before any byte was written only means trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

nlohmann::json Journal::MaskedParams(const Params& params) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : params) out[key] = IsSecretParam(key, value) ? kSecretMarker : value;
  return out;
}

}  // namespace nimbrel::sync
