/*
 * Answers the send API's requests by turning JSON bodies into calls on the shared ServicesState
 * and its results back into JSON. A signed-in handler first gets its user and, for a POST, the
 * body, then reads the members, makes one state call and writes the answer. Checks come before
 * that call, so a refused body changes no state. When a helper returns false the handler just
 * returns and leaves the answer to the helper. The link and the preview page skip the user check
 * and work from the id in the path alone.
 */
#include "standins/services/SendRoutes.h"

#include <algorithm>
#include <fstream>
#include <memory>

#include "standins/services/RouteHelpers.h"

namespace nimbrel::services {
namespace {

using nlohmann::json;

// A member that must be an array of texts.
bool ReadStrings(Exchange& exchange, const json& object, const char* key, std::vector<std::string>* out) {
  // A missing key, a value that is no array and an array with one wrong element all end in the
  // same 400. An empty array passes, so a caller that needs an element has to check for it.
  auto it = object.find(key);
  bool ok = it != object.end() && it->is_array();
  if (ok) {
    for (const auto& v : *it) ok = ok && v.is_string();
  }
  if (!ok) {
    exchange.Error(400, "InvalidRequest", std::string("\"") + key + "\" must be an array of texts");
    return false;
  }
  // Copying waits until the whole array has passed, so ["a", 1] leaves `out` as it was. Elements
  // are appended; `out` is not cleared first.
  for (const auto& v : *it) out->push_back(v.get<std::string>());
  return true;
}

// "true" or "false" as a JSON text, the way the send API takes its flags.
bool ReadFlagText(Exchange& exchange, const json& object, const char* key, bool* out) {
  std::string text;
  if (!ReadString(exchange, object, key, true, &text)) return false;
  // The match is exact: "True" or "1" gets the 400. Once past this test, one comparison is enough
  // to set the flag.
  if (text != "true" && text != "false") {
    exchange.Error(400, "InvalidRequest", std::string("\"") + key + "\" must be \"true\" or \"false\"");
    return false;
  }
  *out = text == "true";
  return true;
}

// Gives a list of one object however many recipients the parcel has. The inner pairs become an
// object because each starts with a text; json::array keeps the outer level a list.
json InvitationsJson(const ParcelInfo& parcel) {
  return json::array({{{"parcel_id", parcel.id}, {"preview_url", parcel.preview_url}}});
}

}  // namespace

// Keeps the pointer without owning it, so the state must outlive the handlers.
SendRoutes::SendRoutes(ServicesState* state) : state_(state) {}

// The lambdas hold `this`, so this object must stay alive for as long as the router can call them.
void SendRoutes::Register(Router* router) {
  router->Add("GET", "/send/v1/users/me/limits/", BodyMode::kBuffered, [this](Exchange& e) { Limits(e); });
  router->Add("POST", "/send/v1/invitation/publicLink", BodyMode::kBuffered, [this](Exchange& e) { PublicLink(e); });
  router->Add("POST", "/send/v1/parcels/", BodyMode::kBuffered, [this](Exchange& e) { CreateParcel(e); });
  // The group stops at the next "/" and needs at least one character. "/send/v1/parcels/p1"
  // matches with group 1 "p1", while "/send/v1/parcels/p1/invitation" does not, so these routes do
  // not depend on their order.
  router->Add("GET", "/send/v1/parcels/([^/]+)", BodyMode::kBuffered, [this](Exchange& e) { PollParcel(e); });
  router->Add("POST", "/send/v1/parcels/([^/]+)/invitation", BodyMode::kBuffered, [this](Exchange& e) { Invite(e); });
  router->Add("POST", "/send/v1/parvue/jump_to_browser_url", BodyMode::kBuffered,
              [this](Exchange& e) { JumpToBrowser(e); });
  router->Add("GET", "/link/([^/]+)", BodyMode::kBuffered, [this](Exchange& e) { OpenLink(e); });
  router->Add("GET", "/parcel/([^/]+)", BodyMode::kBuffered, [this](Exchange& e) { PreviewParcel(e); });
}

void SendRoutes::Limits(Exchange& exchange) {
  std::string user;
  if (!RequireUser(exchange, *state_, &user)) return;
  const std::optional<UserLimitsConfig> limits = state_->Limits(user);
  // Having a user id does not prove there are limits for it; the empty optional must be caught
  // before the fields are read.
  if (!limits) return exchange.Error(404, "NotFound", "no such user");
  exchange.Json(200, {{"can_send_to_individuals", limits->can_send_to_individuals},
                      {"can_send_av", limits->can_send_av},
                      {"av_extensions", limits->av_extensions},
                      {"default_access_mode", limits->default_access_mode},
                      {"restrictions", limits->restrictions}});
}

void SendRoutes::PublicLink(Exchange& exchange) {
  std::string user;
  json body;
  if (!RequireUser(exchange, *state_, &user) || !ParseJsonObject(exchange, &body)) return;
  std::vector<std::string> content_types;
  bool for_review = false;
  std::string asset_name;
  // The || chain stops at the first reader that fails, so a body with several bad members still
  // gets a single error answer.
  if (!ReadStrings(exchange, body, "content_types", &content_types) ||
      !ReadFlagText(exchange, body, "is_review", &for_review) ||
      !ReadString(exchange, body, "asset_name", true, &asset_name)) {
    return;
  }
  // ReadStrings lets an empty array through, so it is refused here. The list is only checked;
  // CreatePublicLink does not get it.
  if (content_types.empty()) return exchange.Error(400, "InvalidRequest", "\"content_types\" must not be empty");
  PublicLinkInfo link;
  AssetInfo asset;
  // Fills both `link` and `asset`; they are read only once the outcome is ok.
  const Outcome outcome = state_->CreatePublicLink(user, asset_name, for_review, &link, &asset);
  if (!outcome.ok()) return exchange.Error(outcome.status, outcome.code, outcome.message);
  exchange.Json(200, {{"asset_id", asset.id}, {"public_link", link.url}, {"public_link_token", link.token}});
}

// Builds a ParcelRequest from the body piece by piece and hands it to the state only when all of
// it has passed. An early return at any step, even halfway through the files, just drops the local
// request.
void SendRoutes::CreateParcel(Exchange& exchange) {
  std::string user;
  json body;
  if (!RequireUser(exchange, *state_, &user) || !ParseJsonObject(exchange, &body)) return;
  ParcelRequest request;
  request.user_agent = exchange.Header("User-Agent");
  if (!ReadString(exchange, body, "email_subject", true, &request.subject) ||
      !ReadString(exchange, body, "public_link_token", false, &request.public_link_token)) {
    return;
  }
  auto files = body.find("files");
  if (files == body.end() || !files->is_array() || files->empty()) {
    return exchange.Error(400, "InvalidRequest", "\"files\" must be a non-empty array");
  }
  for (const auto& f : *files) {
    ParcelFile file;
    // `f` is const, and the JSON library's const operator[] must not be given a missing key, so
    // contains comes first. The type test takes 10 but refuses 10.0 and "10".
    if (!f.is_object() || !f.contains("size") || !f["size"].is_number_integer()) {
      return exchange.Error(400, "InvalidRequest", "each file needs an integer \"size\"");
    }
    if (!ReadString(exchange, f, "id", true, &file.id) || !ReadString(exchange, f, "name", true, &file.name) ||
        !ReadString(exchange, f, "content_type", true, &file.content_type)) {
      return;
    }
    file.size = f["size"].get<int64_t>();
    request.files.push_back(std::move(file));
  }
  const bool has_recipients = body.contains("recipients");
  const bool has_predefined = body.contains("predefinedRecipients");
  // Equal flags mean both members or neither, and both cases are refused. Presence alone counts:
  // "recipients": null passes here and is then refused by ReadStrings as no array.
  if (has_recipients == has_predefined) {
    return exchange.Error(400, "InvalidRequest", "exactly one of \"recipients\" and \"predefinedRecipients\"");
  }
  // Only the list that was sent is filled; the other one in the request stays empty.
  if (has_recipients ? !ReadStrings(exchange, body, "recipients", &request.recipients)
                     : !ReadStrings(exchange, body, "predefinedRecipients", &request.predefined_recipients)) {
    return;
  }
  if (auto review = body.find("review"); review != body.end()) {
    // The contains test has to precede the [] here too: on a non-const object, [] would add a null
    // member for a missing key. What "review_info" holds is not kept, only the fact that a review
    // was asked for.
    if (!review->is_object() || !review->contains("review_info") || !(*review)["review_info"].is_object()) {
      return exchange.Error(400, "InvalidRequest", "\"review\" must be {\"review_info\": {...}}");
    }
    request.for_review = true;
  }
  // When the member is absent, the request keeps its own default.
  if (auto comments = body.find("can_make_comments"); comments != body.end()) {
    if (!comments->is_boolean()) return exchange.Error(400, "InvalidRequest", "\"can_make_comments\" must be a boolean");
    request.can_make_comments = comments->get<bool>();
  }
  ParcelInfo parcel;
  // `request` is moved from here on, so the answer takes the subject from parcel.request.
  const Outcome outcome = state_->CreateParcel(user, std::move(request), &parcel);
  if (!outcome.ok()) return exchange.Error(outcome.status, outcome.code, outcome.message);
  exchange.Json(200, {{"parcel",
                       {{"parcel_id", parcel.id},
                        {"state", parcel.state},
                        {"email_subject", parcel.request.subject},
                        {"invitations", InvitationsJson(parcel)}}}});
}

void SendRoutes::PollParcel(Exchange& exchange) {
  std::string user;
  if (!RequireUser(exchange, *state_, &user)) return;
  ParcelInfo parcel;
  const Outcome outcome = state_->PollParcel(user, exchange.Match(1), &parcel);
  if (!outcome.ok()) return exchange.Error(outcome.status, outcome.code, outcome.message);
  // The answer is a list even though one parcel was asked for, and the reason is added only when
  // the state is FAILED, so clients see no such member otherwise.
  json item = {{"parcel_id", parcel.id}, {"state", parcel.state}, {"invitations", InvitationsJson(parcel)}};
  if (parcel.state == "FAILED") item["reason_for_failed_state"] = parcel.reason_for_failed_state;
  exchange.Json(200, {{"parcels", json::array({item})}});
}

void SendRoutes::Invite(Exchange& exchange) {
  std::string user;
  json body;
  if (!RequireUser(exchange, *state_, &user) || !ParseJsonObject(exchange, &body)) return;
  std::vector<std::string> recipients;
  bool can_share = false;
  // "canShare" must be a valid flag, but its value goes no further: Invite on the state gets only
  // the recipients.
  if (!ReadStrings(exchange, body, "recipients", &recipients) || !ReadFlagText(exchange, body, "canShare", &can_share)) {
    return;
  }
  ParcelInfo parcel;
  const Outcome outcome = state_->Invite(user, exchange.Match(1), recipients, &parcel);
  if (!outcome.ok()) return exchange.Error(outcome.status, outcome.code, outcome.message);
  // front() needs a parcel with at least one file, which is why CreateParcel refuses an empty
  // "files" array. "invitations" here repeats the recipients of this request as plain texts,
  // unlike the objects made by InvitationsJson.
  json answer = {{"parcel_id", parcel.id},
                 {"asset_id", parcel.request.files.front().id},
                 {"public_link", parcel.preview_url},
                 {"invitations", recipients}};
  if (!parcel.request.public_link_token.empty()) answer["public_link_token"] = parcel.request.public_link_token;
  exchange.Json(200, answer);
}

void SendRoutes::JumpToBrowser(Exchange& exchange) {
  std::string user;
  json body;
  std::string page;
  if (!RequireUser(exchange, *state_, &user) || !ParseJsonObject(exchange, &body) ||
      !ReadString(exchange, body, "url", true, &page)) {
    return;
  }
  if (page.empty() || page[0] != '/') return exchange.Error(400, "InvalidRequest", "\"url\" must be a path");
  exchange.Json(200, {{"uri", state_->IssueBrowserJump(user, page)}});
}

// A link can exist before its bytes do, because PublicLink only reserves the asset. Hence three
// results: 404 for an unknown link, 409 for an asset not yet filled, and otherwise the file
// itself.
void SendRoutes::OpenLink(Exchange& exchange) {
  const std::optional<AssetInfo> asset = state_->AssetOfLink(exchange.Match(1));
  if (!asset) return exchange.Error(404, "NotFound", "no such link");
  if (!asset->filled) return exchange.Error(409, "AssetNotUploaded", "the file behind this link is not uploaded yet");
  StreamFile(exchange, asset->file, asset->size, asset->content_type);
}

void SendRoutes::PreviewParcel(Exchange& exchange) {
  const std::optional<ParcelInfo> parcel = state_->Parcel(exchange.Match(1));
  if (!parcel) return exchange.Html(404, "Not found", "There is no such parcel.");
  std::string names;
  // The separator goes before every name but the first: "a.txt" and "b.txt" give "a.txt, b.txt".
  for (const auto& f : parcel->request.files) names += (names.empty() ? "" : ", ") + f.name;
  exchange.Html(200, parcel->request.subject, "Shared file: " + names + " (" + parcel->state + ").");
}

}  // namespace nimbrel::services
