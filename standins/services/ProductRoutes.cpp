/*
 * Answers update checks, message polls and browser jumps. Register binds the handlers to this
 * object, so it must outlive the router's use of them; the update answer and the jump tokens come
 * from the shared ServicesState.
 */
#include "standins/services/ProductRoutes.h"

namespace nimbrel::services {

ProductRoutes::ProductRoutes(ServicesState* state) : state_(state) {}

void ProductRoutes::Register(Router* router) {
  router->Add("GET", "/update/v1/check", BodyMode::kBuffered, [this](Exchange& e) { Update(e); });
  router->Add("GET", "/ipm/.*", BodyMode::kBuffered, [this](Exchange& e) { Messaging(e); });
  router->Add("GET", "/web/jump", BodyMode::kBuffered, [this](Exchange& e) { WebJump(e); });
}

void ProductRoutes::Update(Exchange& exchange) {
  const UpdateAnswer& u = state_->config().update;
  nlohmann::json update = nlohmann::json::object();
  // Fields left empty in the configuration are omitted rather than sent as ""; with none set the
  // answer is {"update": {}}.
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) update[key] = value;
  };
  put("service_available", u.service_available);
  put("latest_version", u.latest_version);
  put("least_supported_version", u.least_supported_version);
  put("release_notes_url", u.release_notes_url);
  put("download_url", u.download_url);
  exchange.Json(200, {{"update", update}}, "application/json");
}

void ProductRoutes::Messaging(Exchange& exchange) {
  exchange.Json(200, {{"messages", nlohmann::json::array()}}, "application/json");
}

void ProductRoutes::WebJump(Exchange& exchange) {
  // The lookup redeems the token, so it must run once per request; a used token and an unknown one
  // get the same 404.
  const std::optional<std::string> page = state_->RedeemBrowserJump(exchange.Param("token"));
  if (!page) return exchange.Html(404, "Link expired", "This link was already used or is not known.");
  exchange.Html(200, *page == "/sentfiles" ? "Sent files" : *page, "Signed in to " + *page + ".");
}

}  // namespace nimbrel::services
