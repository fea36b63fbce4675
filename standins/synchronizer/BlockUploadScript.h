// The fault script's "block_upload" object: how the stand-in runs the block
// uploads it is given (README.md, "The fault script").
#ifndef NIMBREL_STANDINS_SYNCHRONIZER_BLOCKUPLOADSCRIPT_H_
#define NIMBREL_STANDINS_SYNCHRONIZER_BLOCKUPLOADSCRIPT_H_

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace nimbrel::sync {

struct BlockUploadScript {
  // "upload": the real upload; "never": the job stays pending, silent;
  // "fail": it fails at once without touching the file or the service.
  std::string run = "upload";
  bool notify = true;         // false: no done or failure notification (polls tell)
  bool progress = true;       // false: no progress notifications
  uint32_t failure_type = 1;  // the notification of a failure: 1 or 3
  int delay_ms = 0;           // waited before the job starts
};

// Throws std::runtime_error naming the first unknown key or bad value.
BlockUploadScript ParseBlockUploadScript(const nlohmann::ordered_json& object);

}  // namespace nimbrel::sync

#endif  // NIMBREL_STANDINS_SYNCHRONIZER_BLOCKUPLOADSCRIPT_H_
