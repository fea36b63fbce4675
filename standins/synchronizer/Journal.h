// What the stand-in received and did, one JSON object per line, for tests to
// read while it runs. Written only when the environment names a folder
// (NIMBREL_SYNC_JOURNAL): "<folder>/journal.jsonl", created 0600, never
// through a link, and shared by every run (each entry names its process).
// A secret parameter (CommandText.h: IsSecretParam) is written as the marker
// "[token]", and a command's raw text never.
#ifndef NIMBREL_STANDINS_SYNCHRONIZER_JOURNAL_H_
#define NIMBREL_STANDINS_SYNCHRONIZER_JOURNAL_H_

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "standins/synchronizer/CommandText.h"

namespace nimbrel::sync {

inline constexpr char kSecretMarker[] = "[token]";

class Journal {
 public:
  // Off when `folder` is empty. False with `*error` when the file cannot
  // be made.
  bool Open(const std::string& folder, std::string* error);
  bool enabled() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Adds "event", the process id "pid" and a sequence number "n" (1, 2,
  // ... in this run) to `entry`.
  void Write(const std::string& event, nlohmann::json entry);

  // The parameters with every secret value masked.
  static nlohmann::json MaskedParams(const Params& params);

  ~Journal();

 private:
  std::mutex mutex_;
  int fd_ = -1;
  uint64_t next_ = 1;
  std::string path_;
};

}  // namespace nimbrel::sync

#endif  // NIMBREL_STANDINS_SYNCHRONIZER_JOURNAL_H_
