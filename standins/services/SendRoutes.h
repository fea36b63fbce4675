// The send API:
//   GET  /send/v1/users/me/limits/            the user's limits
//   POST /send/v1/invitation/publicLink       reserve an asset and make its public link
//   POST /send/v1/parcels/                    a parcel for uploaded assets
//   GET  /send/v1/parcels/{id}                poll a parcel (moves its review on)
//   POST /send/v1/parcels/{id}/invitation     invite recipients to an active parcel
//   POST /send/v1/parvue/jump_to_browser_url  a one-time browser address for a page
//   GET  /link/{id}                           a public link: the asset's bytes, no sign-in
//   GET  /parcel/{id}                         a parcel's preview page, no sign-in
#ifndef NIMBREL_STANDINS_SERVICES_SENDROUTES_H_
#define NIMBREL_STANDINS_SERVICES_SENDROUTES_H_

#include "standins/services/Router.h"
#include "standins/services/ServicesState.h"

namespace nimbrel::services {

class SendRoutes {
 public:
  explicit SendRoutes(ServicesState* state);
  void Register(Router* router);

 private:
  void Limits(Exchange& exchange);
  void PublicLink(Exchange& exchange);
  void CreateParcel(Exchange& exchange);
  void PollParcel(Exchange& exchange);
  void Invite(Exchange& exchange);
  void JumpToBrowser(Exchange& exchange);
  void OpenLink(Exchange& exchange);
  void PreviewParcel(Exchange& exchange);

  ServicesState* const state_;
};

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_SENDROUTES_H_
