/*
 * Loads the fault script from a JSON file, checks it strictly and hands out its settings and
 * rules. Current calls Load, which parses again only when the file's stamp has changed, and
 * returns a shared snapshot that stays valid after a later reload. Take picks the rule for a
 * command and counts its use, but does not look at the file itself. mutex_ guards the script, its
 * stamp and the counters, which run parallel to the rules.
 */
#include "standins/synchronizer/ControlScript.h"

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "standins/synchronizer/Frame.h"

namespace nimbrel::sync {
namespace {

using json = nlohmann::ordered_json;  // notification pairs keep the order written

// Refuses keys outside `known`, naming the first.
void CheckKeys(const json& object, const std::set<std::string>& known, const std::string& where) {
  // Tested first because items() on an array yields its indexes as keys, and the message would
  // then blame key "0".
  if (!object.is_object()) throw std::runtime_error(where + " must be an object");
  for (const auto& item : object.items()) {
    if (known.count(item.key()) == 0) throw std::runtime_error("unknown key \"" + item.key() + "\" in " + where);
  }
}

std::optional<uint32_t> Version(const json& object) {
  if (!object.contains("version")) return std::nullopt;
  const uint32_t v = object.at("version").get<uint32_t>();
  if (v != kVersion10 && v != kVersion11) throw std::runtime_error("version must be 65536 or 69632");
  return v;
}

void CheckGarbage(const std::string& kind) {
  if (!kind.empty() && !IsGarbageKind(kind)) throw std::runtime_error("unknown garbage kind \"" + kind + "\"");
}

NotifyItem ParseItem(const json& j) {
  CheckKeys(j, {"delay_ms", "text", "pairs", "garbage", "close", "frame_type", "version"}, "a notification");
  NotifyItem item;
  item.delay_ms = j.value("delay_ms", 0);
  item.text = j.value("text", std::string());
  if (j.contains("pairs")) {
    for (const auto& p : j.at("pairs").items()) {
      // Strings go in without quotes, other values as their JSON text: 5 gives "5" and true gives
      // "true".
      item.pairs.emplace_back(p.key(), p.value().is_string() ? p.value().get<std::string>() : p.value().dump());
    }
  }
  item.garbage = j.value("garbage", std::string());
  CheckGarbage(item.garbage);
  item.close = j.value("close", false);
  item.frame_type = j.value("frame_type", 8u);
  item.version = Version(j);
  return item;
}

std::vector<NotifyItem> ParseItems(const json& j) {
  if (!j.is_array()) throw std::runtime_error("notifications must be an array");
  std::vector<NotifyItem> items;
  for (const json& item : j) items.push_back(ParseItem(item));
  return items;
}

Rule ParseRule(const json& j) {
  CheckKeys(j, {"command", "skip", "times", "action", "delay_ms", "reply", "garbage", "version", "notify"}, "a rule");
  Rule rule;
  rule.command = j.value("command", std::string("*"));
  rule.skip = j.value("skip", 0);
  rule.times = j.value("times", 1);
  rule.action = j.value("action", std::string("answer"));
  static const std::set<std::string> kActions{"answer", "reply", "delay", "drop",
                                              "garbage", "close", "close_mid_frame", "exit"};
  if (kActions.count(rule.action) == 0) throw std::runtime_error("unknown action \"" + rule.action + "\"");
  rule.delay_ms = j.value("delay_ms", 0);
  rule.reply = j.value("reply", std::string());
  rule.garbage = j.value("garbage", std::string());
  CheckGarbage(rule.garbage);
  // Other actions may name no kind, so an empty one passes CheckGarbage and is refused only here.
  if (rule.action == "garbage" && rule.garbage.empty()) throw std::runtime_error("a garbage rule needs \"garbage\"");
  rule.version = Version(j);
  if (j.contains("notify")) rule.notify = ParseItems(j.at("notify"));
  return rule;
}

}  // namespace

ControlScript::ControlScript(std::string path) : path_(std::move(path)) {}

bool ControlScript::Parse(const std::string& text, Script* script, std::string* error) {
  try {
    const json j = json::parse(text);
    CheckKeys(j, {"pipes", "accept", "serve", "window", "version", "field_timeout_ms", "exit_at_command", "exit_mode",
                  "rules", "on_register", "block_upload", "workspace"},
              "the script");
    // Filled locally and moved out at the end, so a script that fails halfway leaves the caller's
    // untouched.
    Script s;
    s.pipes = j.value("pipes", true);
    s.accept = j.value("accept", true);
    s.serve = j.value("serve", true);
    s.window = j.value("window", true);
    s.version = Version(j).value_or(kVersion11);
    s.field_timeout_ms = j.value("field_timeout_ms", 5000);
    s.exit_at_command = j.value("exit_at_command", 0);
    const std::string mode = j.value("exit_mode", std::string("crash"));
    if (mode != "crash" && mode != "clean") throw std::runtime_error("exit_mode must be \"crash\" or \"clean\"");
    s.exit_clean = mode == "clean";
    if (j.contains("rules")) {
      if (!j.at("rules").is_array()) throw std::runtime_error("rules must be an array");
      for (const json& r : j.at("rules")) s.rules.push_back(ParseRule(r));
    }
    if (j.contains("on_register")) s.on_register = ParseItems(j.at("on_register"));
    if (j.contains("block_upload")) s.block_upload = ParseBlockUploadScript(j.at("block_upload"));
    if (j.contains("workspace")) s.workspace = ParseWorkspaceScript(j.at("workspace"));
    *script = std::move(s);
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

bool ControlScript::Load(std::string* error) {
  if (path_.empty()) return true;
  struct stat st;
  Stamp stamp;
  if (stat(path_.c_str(), &st) == 0) {
    stamp = Stamp{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  st.st_size};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (stamp == stamp_) return true;
  // Stored before parsing, so a broken file is reported once and not parsed again until it
  // changes; meanwhile the earlier script and its counters stay in force.
  stamp_ = stamp;
  auto script = std::make_shared<Script>();
  // Without a size from stat there is nothing to parse, and the default Script made above takes
  // over.
  if (stamp.size >= 0) {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!Parse(text.str(), script.get(), error)) {
      *error = path_ + ": " + *error;
      return false;
    }
  }
  script_ = std::move(script);
  // A reload starts the counting afresh, even for rules that did not change.
  counters_.assign(script_->rules.size(), {0, 0});
  return true;
}

std::shared_ptr<const Script> ControlScript::Current(std::string* error) {
  // A failed load shows only in `error`; the last good script is still returned. Load has released
  // mutex_ by the time it is locked below, as a std::mutex cannot be taken twice by one thread.
  Load(error);
  std::lock_guard<std::mutex> lock(mutex_);
  return script_;
}

std::optional<Rule> ControlScript::Take(const std::string& command) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < script_->rules.size(); ++i) {
    const Rule& rule = script_->rules[i];
    if (rule.command != "*" && rule.command != command) continue;
    auto& [skipped, used] = counters_[i];
    // A `times` of 0 or less never runs out. A used-up rule is passed over, so later rules get
    // their turn.
    if (rule.times > 0 && used >= rule.times) continue;
    // With skip 2 and times 1, the first two matching commands end the search with no rule, the
    // third gets this one, and the fourth goes on to later rules.
    if (skipped < rule.skip) {
      ++skipped;
      return std::nullopt;
    }
    ++used;
    return rule;
  }
  return std::nullopt;
}

}  // namespace nimbrel::sync
