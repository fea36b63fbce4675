// The scripted misbehaviour of the stand-in, all in one place: a JSON file
// named by NIMBREL_SYNC_CONTROL, read at start and again whenever it changes
// (replace it by renaming a new file over it). standins/synchronizer/README.md
// lists the keys. Without a file the stand-in behaves well.
#ifndef NIMBREL_STANDINS_SYNCHRONIZER_CONTROLSCRIPT_H_
#define NIMBREL_STANDINS_SYNCHRONIZER_CONTROLSCRIPT_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "standins/synchronizer/BlockUploadScript.h"
#include "standins/synchronizer/WorkspaceScript.h"

namespace nimbrel::sync {

// Something sent on the notification pipe.
struct NotifyItem {
  int delay_ms = 0;                                         // waited first
  std::string text;                                         // a notification text, sent as is
  std::vector<std::pair<std::string, std::string>> pairs;  // or "Notification?" and these, encoded
  std::string garbage;                                      // or a broken frame (Frame.h)
  bool close = false;                                       // or the connection is closed
  uint32_t frame_type = 8;
  std::optional<uint32_t> version;
};

// What happens to matching commands: `skip` pass first, then `times` (0:
// all that follow) are handled so.
struct Rule {
  std::string command = "*";  // a command name, or "*"
  int skip = 0;
  int times = 1;
  // "answer": the handler's answer, as without a rule (for a rule that only
  // notifies); "reply": `reply` in place of the handler's answer (the
  // handler does not run); "delay": answer
  // after `delay_ms`; "drop": no answer; "garbage": `garbage` in place of the
  // answer ("zero_length": an empty frame, then the answer); "close": close
  // the connection without an answer; "close_mid_frame": the first two
  // records of the answer, then close; "exit": end the process at once.
  std::string action = "answer";
  int delay_ms = 0;
  std::string reply;
  std::string garbage;
  std::optional<uint32_t> version;
  std::vector<NotifyItem> notify;  // sent once the command is handled, whatever the action
};

struct Script {
  bool pipes = true;   // false: create no pipes
  bool accept = true;  // false: create the pipes, never take a client
  bool serve = true;   // false: take clients, never read or answer
  bool window = true;  // false: announce no window
  uint32_t version = 0x11000;  // of every frame sent
  int field_timeout_ms = 5000;
  int exit_at_command = 0;  // end the process when the Nth command arrives
  bool exit_clean = false;  // how it ends: cleanly (code 0) or as a crash
  std::vector<Rule> rules;
  std::vector<NotifyItem> on_register;  // sent after each registration
  BlockUploadScript block_upload;
  WorkspaceScript workspace;
};

class ControlScript {
 public:
  // Empty `path`: the defaults, for ever.
  explicit ControlScript(std::string path);

  // Reads the file; false with `*error` when it exists but is not a valid
  // script (the previous script then stays).
  bool Load(std::string* error);
  // The script now, re-read first when the file changed.
  std::shared_ptr<const Script> Current(std::string* error);
  // The first rule that matches the command, counted as used.
  std::optional<Rule> Take(const std::string& command);

  static bool Parse(const std::string& json, Script* script, std::string* error);

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t mtime_ns = 0;
    off_t size = -1;
    bool operator==(const Stamp& o) const {
      return device == o.device && inode == o.inode && mtime_ns == o.mtime_ns && size == o.size;
    }
  };

  const std::string path_;
  std::mutex mutex_;
  std::shared_ptr<const Script> script_ = std::make_shared<Script>();
  std::vector<std::pair<int, int>> counters_;  // per rule: skipped, used
  Stamp stamp_;
};

}  // namespace nimbrel::sync

#endif  // NIMBREL_STANDINS_SYNCHRONIZER_CONTROLSCRIPT_H_
