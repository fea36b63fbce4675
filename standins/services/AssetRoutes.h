// Asset uploads, as multipart/mixed bodies streamed to disk:
//   POST /upload/v1/assets       a new asset (metadata part required)
//   PUT  /upload/v1/assets/{id}  new bytes for an asset, also one a public
//                                link reserved (metadata part optional)
#ifndef NIMBREL_STANDINS_SERVICES_ASSETROUTES_H_
#define NIMBREL_STANDINS_SERVICES_ASSETROUTES_H_

#include "standins/services/Router.h"
#include "standins/services/ServicesState.h"

namespace nimbrel::services {

class AssetRoutes {
 public:
  explicit AssetRoutes(ServicesState* state);
  void Register(Router* router);

 private:
  // asset_id empty: a new asset.
  void Upload(Exchange& exchange, const std::string& asset_id);

  ServicesState* const state_;
};

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_ASSETROUTES_H_
