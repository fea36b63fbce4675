/*
 * Keeps an ordered list of fault rules and hands out the one that applies to a request, without
 * carrying out the fault itself. ParseRules turns JSON into faults, Add appends them, and Take
 * walks the list and updates the counters that skip and retire rules. The list and its counters
 * are guarded by one mutex, so concurrent requests cannot both take a rule's last use.
 */
#include "standins/services/FaultScript.h"

#include <nlohmann/json.hpp>

namespace nimbrel::services {

void FaultScript::Add(Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.push_back(Rule{std::move(fault)});
}

void FaultScript::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.clear();
}

size_t FaultScript::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rules_.size();
}

bool FaultScript::Matches(const Fault& fault, const std::string& method, const std::string& path) {
  if (!fault.method.empty() && fault.method != method) return false;
  if (!fault.path.empty() && fault.path.back() == '*') {
    return path.compare(0, fault.path.size() - 1, fault.path, 0, fault.path.size() - 1) == 0;
  }
  return fault.path == path;
}

std::optional<Fault> FaultScript::Take(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!Matches(it->fault, method, path)) continue;
    if (it->skipped < it->fault.skip) {
      ++it->skipped;
      // A skipping rule still ends the search, so rules behind it do not see this request.
      return std::nullopt;
    }
    // Copied before the erase, which destroys the rule. With times at 2 the first request brings
    // used to 1 and the second to 2, which removes the rule; with times at 0 used is not counted
    // and the rule stays.
    Fault fault = it->fault;
    if (fault.times > 0 && ++it->used >= fault.times) rules_.erase(it);
    return fault;
  }
  return std::nullopt;
}

bool FaultScript::ParseRules(const std::string& text, std::vector<Fault>* out, std::string* error) {
  using nlohmann::json;
  try {
    const json rules = json::parse(text);
    if (!rules.is_array()) {
      if (error) *error = "faults: must be an array";
      return false;
    }
    // Gathered apart from *out, so one bad rule leaves the caller's list untouched.
    std::vector<Fault> faults;
    for (const json& r : rules) {
      Fault f;
      for (const auto& [key, value] : r.items()) {
        if (key == "method") f.method = value.get<std::string>();
        else if (key == "path") f.path = value.get<std::string>();
        else if (key == "times") f.times = value.get<int>();
        else if (key == "skip") f.skip = value.get<int>();
        else if (key == "status") f.status = value.get<int>();
        else if (key == "headers") {
          for (const auto& [name, v] : value.items()) f.headers.emplace_back(name, v.get<std::string>());
        } else if (key == "body") f.body = value.get<std::string>();
        else if (key == "content_type") f.content_type = value.get<std::string>();
        else if (key == "refuse") f.refuse = value.get<bool>();
        else if (key == "stall_ms") f.stall = std::chrono::milliseconds(value.get<int64_t>());
        else if (key == "trickle_bytes") f.trickle_bytes = value.get<size_t>();
        else if (key == "trickle_delay_ms") f.trickle_delay = std::chrono::milliseconds(value.get<int64_t>());
        else if (key == "reset_after") f.reset_after = value.get<size_t>();
        else {
          // Unknown keys are refused, since a misspelt one would otherwise leave its default in
          // force unnoticed.
          if (error) *error = "faults: unknown key \"" + key + "\"";
          return false;
        }
      }
      faults.push_back(std::move(f));
    }
    *out = std::move(faults);
    return true;
  } catch (const json::exception& e) {
    // Covers malformed JSON as well as a value of the wrong type, which get reports by throwing.
    if (error) *error = std::string("faults: ") + e.what();
    return false;
  }
}

}  // namespace nimbrel::services
