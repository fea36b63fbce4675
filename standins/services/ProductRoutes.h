// The update service, the in-product-messaging service and the web pages the
// browser is sent to:
//   GET /update/v1/check     the "update" answer of the configuration
//   GET /ipm/...             any messaging path; answers an empty message list
//   GET /web/jump?token=...  a one-time address from jump_to_browser_url
#ifndef NIMBREL_STANDINS_SERVICES_PRODUCTROUTES_H_
#define NIMBREL_STANDINS_SERVICES_PRODUCTROUTES_H_

#include "standins/services/Router.h"
#include "standins/services/ServicesState.h"

namespace nimbrel::services {

class ProductRoutes {
 public:
  explicit ProductRoutes(ServicesState* state);
  void Register(Router* router);

 private:
  void Update(Exchange& exchange);
  void Messaging(Exchange& exchange);
  void WebJump(Exchange& exchange);

  ServicesState* const state_;
};

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_PRODUCTROUTES_H_
