/*
 * Turns the fault script's block upload settings from JSON into a checked struct, whose own
 * initializers supply the value of a key left out; ControlScript::Parse catches what it throws and
 * reports the text.
 */
#include "standins/synchronizer/BlockUploadScript.h"

#include <set>
#include <stdexcept>

namespace nimbrel::sync {

BlockUploadScript ParseBlockUploadScript(const nlohmann::ordered_json& object) {
  if (!object.is_object()) throw std::runtime_error("block_upload must be an object");
  static const std::set<std::string> kKeys{"run", "notify", "progress", "failure_type", "delay_ms"};
  // A misspelt key is refused here, before a value is read, since value() would otherwise quietly
  // fall back to the default.
  for (const auto& item : object.items()) {
    if (kKeys.count(item.key()) == 0) throw std::runtime_error("unknown key \"" + item.key() + "\" in block_upload");
  }
  BlockUploadScript s;
  s.run = object.value("run", s.run);
  if (s.run != "upload" && s.run != "never" && s.run != "fail") {
    throw std::runtime_error("block_upload run must be \"upload\", \"never\" or \"fail\"");
  }
  s.notify = object.value("notify", s.notify);
  s.progress = object.value("progress", s.progress);
  s.failure_type = object.value("failure_type", s.failure_type);
  if (s.failure_type != 1 && s.failure_type != 3) throw std::runtime_error("block_upload failure_type must be 1 or 3");
  s.delay_ms = object.value("delay_ms", s.delay_ms);
  if (s.delay_ms < 0) throw std::runtime_error("block_upload delay_ms must not be negative");
  return s;
}

}  // namespace nimbrel::sync
