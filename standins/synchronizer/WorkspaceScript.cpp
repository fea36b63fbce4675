/*
 * Turns the workspace part of a script into a WorkspaceScript, one step per known key.
 * ParseWorkspaceScript checks the keys and has ParseStep read each step present. Bad input throws,
 * so a caller never gets a half-read script.
 */
#include "standins/synchronizer/WorkspaceScript.h"

#include <set>
#include <stdexcept>
#include <string>

namespace nimbrel::sync {
namespace {

// Refusing unknown keys makes a misspelt one an error instead of a silent default: "delay" in a
// step gives unknown key "delay" in workspace share.
void CheckKeys(const nlohmann::ordered_json& object, const std::set<std::string>& known, const std::string& where) {
  if (!object.is_object()) throw std::runtime_error(where + " must be an object");
  for (const auto& item : object.items()) {
    if (known.count(item.key()) == 0) throw std::runtime_error("unknown key \"" + item.key() + "\" in " + where);
  }
}

WorkspaceStep ParseStep(const nlohmann::ordered_json& object, const std::string& where) {
  CheckKeys(object, {"action", "http_code", "document", "delay_ms"}, where);
  WorkspaceStep step;
  // Each absent field falls back to the step's own default, so {"http_code": 503} changes the code
  // alone. A value of the wrong type makes the JSON library throw.
  step.action = object.value("action", step.action);
  if (step.action != "run" && step.action != "error" && step.action != "silent") {
    throw std::runtime_error(where + " action must be \"run\", \"error\" or \"silent\"");
  }
  step.http_code = object.value("http_code", step.http_code);
  if (object.contains("document")) {
    if (!object.at("document").is_object()) throw std::runtime_error(where + " document must be an object");
    // Goes through text to get from ordered_json to plain json; the order of the keys is not kept.
    step.document = nlohmann::json::parse(object.at("document").dump());
  }
  step.delay_ms = object.value("delay_ms", step.delay_ms);
  if (step.delay_ms < 0) throw std::runtime_error(where + " delay_ms must not be negative");
  return step;
}

}  // namespace

WorkspaceScript ParseWorkspaceScript(const nlohmann::ordered_json& object) {
  CheckKeys(object, {"provisioning", "collection", "overview", "share_link", "share", "upload"}, "workspace");
  WorkspaceScript s;
  const std::pair<const char*, WorkspaceStep*> steps[] = {
      {"provisioning", &s.provisioning}, {"collection", &s.collection}, {"overview", &s.overview},
      {"share_link", &s.share_link},     {"share", &s.share},           {"upload", &s.upload},
  };
  for (const auto& [key, step] : steps) {
    // An absent step keeps its defaults, but a null one is present and is refused as not an
    // object.
    if (object.contains(key)) *step = ParseStep(object.at(key), std::string("workspace ") + key);
  }
  return s;
}

}  // namespace nimbrel::sync
