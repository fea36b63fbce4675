// The fault script's "workspace" object: how the stand-in runs each step of
// a shared workspace (README.md, "The fault script").
#ifndef NIMBREL_STANDINS_SYNCHRONIZER_WORKSPACESCRIPT_H_
#define NIMBREL_STANDINS_SYNCHRONIZER_WORKSPACESCRIPT_H_

#include <string>

#include <nlohmann/json.hpp>

namespace nimbrel::sync {

struct WorkspaceStep {
  // "run": the step's work in the workspace service, then its notification
  // with what the service answered; "error": no work, the notification
  // reports an error with `http_code`; "silent": neither.
  std::string action = "run";
  int http_code = 500;
  // Keys laid over the notification's document (a crafted answer).
  nlohmann::json document = nlohmann::json::object();
  int delay_ms = 0;  // waited before the step
};

struct WorkspaceScript {
  WorkspaceStep provisioning;  // notification 24
  WorkspaceStep collection;    // 20
  WorkspaceStep overview;      // 4 (an error: 6)
  WorkspaceStep share_link;    // 21
  WorkspaceStep share;         // none (a failure: 6)
  WorkspaceStep upload;        // 5 per file (a failure: 6)
};

// Throws std::runtime_error naming the first unknown key or bad value.
WorkspaceScript ParseWorkspaceScript(const nlohmann::ordered_json& object);

}  // namespace nimbrel::sync

#endif  // NIMBREL_STANDINS_SYNCHRONIZER_WORKSPACESCRIPT_H_
