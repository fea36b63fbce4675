// The identity service:
//   POST /kelm/token/v1             the authorization-code, refresh-token and
//                                   device grants, as form posts
//   GET  /kelm/jump/v1?token=...    the identity library's jump address: a
//                                   user's sign-in code in, a one-time
//                                   authorization code out, in "Location"
//   GET  /kelm/logout/v1?redirect_uri=...&access_token=...
//                                   ends the token's session, then redirects
//   GET  /folinaroauth/success.html the page sign-in and sign-out end on
#ifndef NIMBREL_STANDINS_SERVICES_IDENTITYROUTES_H_
#define NIMBREL_STANDINS_SERVICES_IDENTITYROUTES_H_

#include <map>
#include <string>

#include "standins/services/Router.h"
#include "standins/services/ServicesState.h"

namespace nimbrel::services {

class IdentityRoutes {
 public:
  // `success_page` is the one redirect target allowed (as a prefix).
  IdentityRoutes(ServicesState* state, std::string success_page);
  void Register(Router* router);

  // application/x-www-form-urlencoded text -> fields; false on a repeated or
  // malformed field.
  static bool ParseForm(const std::string& body, std::map<std::string, std::string>* out);

 private:
  void Token(Exchange& exchange);
  void Jump(Exchange& exchange);
  void Logout(Exchange& exchange);
  void SuccessPage(Exchange& exchange);
  bool RedirectAllowed(const std::string& uri) const;

  ServicesState* const state_;
  const std::string success_page_;
};

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_IDENTITYROUTES_H_
