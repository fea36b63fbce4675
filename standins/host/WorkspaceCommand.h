// The host's shared workspace, as the add-in makes one from a mail's
// attachments: the bridge creates it through the synchronizer; the host
// prints the progress codes as they come, the link (or why there is none),
// the events it heard and the workflow-failed flag. The callbacks arrive on
// the library's threads; only the calling thread prints.
#ifndef NIMBREL_STANDINS_HOST_WORKSPACECOMMAND_H_
#define NIMBREL_STANDINS_HOST_WORKSPACECOMMAND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "include/IServerBridge.h"

struct WorkspaceOptions {
  std::string name;
  std::vector<std::string> files;
  std::string view_type;
  // How long to wait for the files' events after the link came.
  uint32_t event_wait_seconds = 20;
};

// 0 when the workspace is ready (12); 1 when it ended otherwise; 3 when the
// bridge refused to start it.
int RunWorkspace(IServerBridge& bridge, const WorkspaceOptions& options);

#endif  // NIMBREL_STANDINS_HOST_WORKSPACECOMMAND_H_
