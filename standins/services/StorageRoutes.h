// The storage API's discovery and folder resources:
//   GET  /api/base_uris               the discovery answer (token optional)
//   GET  /api/v1/root                 the user's root folder
//   POST /api/v1/search               children of a folder, folders or files
//   POST /api/v1/folders/{parent}     a new folder
//   POST /send/v1/find_upload_folder  the upload folder below the root, if made
#ifndef NIMBREL_STANDINS_SERVICES_STORAGEROUTES_H_
#define NIMBREL_STANDINS_SERVICES_STORAGEROUTES_H_

#include <map>
#include <string>

#include "standins/services/Router.h"
#include "standins/services/ServicesState.h"

namespace nimbrel::services {

class StorageRoutes {
 public:
  // `bases` is the discovery answer, "{base}" already expanded.
  StorageRoutes(ServicesState* state, std::map<std::string, std::string> bases);
  void Register(Router* router);

 private:
  void Discovery(Exchange& exchange);
  void Root(Exchange& exchange);
  void Search(Exchange& exchange);
  void CreateFolder(Exchange& exchange);
  void FindUploadFolder(Exchange& exchange);

  ServicesState* const state_;
  const std::map<std::string, std::string> bases_;
};

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_STORAGEROUTES_H_
