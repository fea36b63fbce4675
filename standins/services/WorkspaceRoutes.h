// The workspace service, which the synchronizer reaches with a user's
// workspace key ("Authorization: Bearer <key>") and "x-api-client-id":
//   GET  /workspace/v1/provisioning                    whether the user may create collections
//   POST /workspace/v1/collections                     a new collection
//   GET  /workspace/v1/collections/{id}/share_link     the link template and durable base
//   POST /workspace/v1/collections/{id}/share          share with a collaborator
//   PUT  /workspace/v1/collections/{id}/files?name=N   add a file (the body is its bytes)
// and, without sign-in, a workspace as its links open it once it is shared
// with everyone:
//   GET  /workspace/s/{id}, /workspace/link/spaces/{id}  its page
//   GET  /workspace/s/{id}/files/{name}                   a file's bytes
#ifndef NIMBREL_STANDINS_SERVICES_WORKSPACEROUTES_H_
#define NIMBREL_STANDINS_SERVICES_WORKSPACEROUTES_H_

#include <string>

#include "standins/services/Router.h"
#include "standins/services/Workspaces.h"

namespace nimbrel::services {

class WorkspaceRoutes {
 public:
  // `base_url` is the server's "https://127.0.0.1:PORT".
  WorkspaceRoutes(Workspaces* workspaces, std::string base_url);
  void Register(Router* router);

 private:
  // The key's user, else an answer (400 without a client id, 401).
  bool RequireKey(Exchange& exchange, std::string* user);
  void Provisioning(Exchange& exchange);
  void CreateCollection(Exchange& exchange);
  void ShareLink(Exchange& exchange);
  void Share(Exchange& exchange);
  void AddFile(Exchange& exchange);
  void Page(Exchange& exchange);
  void OpenFile(Exchange& exchange);

  Workspaces* const workspaces_;
  const std::string base_url_;
};

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_WORKSPACEROUTES_H_
