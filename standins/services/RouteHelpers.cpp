/*
 * Holds the checks and answers that route handlers share. Each check writes its own error answer
 * and returns false, so the handler only has to return; the client id is tested before the token,
 * and a request lacking both therefore gets 400, not 401. StreamFile leaves a reader behind that
 * runs after the handler is done.
 */
#include "standins/services/RouteHelpers.h"

#include <strings.h>

#include <algorithm>
#include <fstream>
#include <memory>

namespace nimbrel::services {
namespace {

bool CheckToken(Exchange& exchange, const ServicesState& state, std::string* user) {
  const std::string token = exchange.BearerToken();
  const AuthStatus status = state.Authenticate(token, user);
  if (status == AuthStatus::kOk) return true;
  const char* message = status == AuthStatus::kMissing   ? "no bearer token"
                        : status == AuthStatus::kExpired ? "the access token has expired"
                        : status == AuthStatus::kRevoked ? "the access token's session has ended"
                                                         : "the access token is not valid";
  // Expiry alone has its own error code; the other token failures differ only in their message.
  exchange.Error(401, status == AuthStatus::kExpired ? "TokenExpired" : "Unauthorized", message);
  exchange.response().set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
  return false;
}

bool CheckClientId(Exchange& exchange) {
  if (!exchange.Header("x-api-client-id").empty()) return true;
  exchange.Error(400, "MissingApiClientId", "the x-api-client-id header is required");
  return false;
}

bool IsJsonMediaType(const std::string& content_type) {
  // Cuts off parameters, so "application/json; charset=utf-8" passes.
  const std::string type = content_type.substr(0, content_type.find(';'));
  return strcasecmp(type.c_str(), "application/json") == 0 ||
         strcasecmp(type.c_str(), "application/vnd.brevant.veltrix+json") == 0;
}

}  // namespace

bool RequireUser(Exchange& exchange, const ServicesState& state, std::string* user) {
  return CheckClientId(exchange) && CheckToken(exchange, state, user);
}

bool AllowAnonymous(Exchange& exchange, const ServicesState& state, std::string* user) {
  if (!CheckClientId(exchange)) return false;
  // Tests for the header itself, not for an empty token: an Authorization header without a usable
  // bearer token is checked and refused instead of passing as anonymous.
  if (!exchange.request().has_header("Authorization")) {
    user->clear();
    return true;
  }
  return CheckToken(exchange, state, user);
}

bool ParseJsonObject(Exchange& exchange, nlohmann::json* out) {
  if (!IsJsonMediaType(exchange.Header("Content-Type"))) {
    exchange.Error(415, "UnsupportedMediaType", "the body must be JSON");
    return false;
  }
  try {
    *out = nlohmann::json::parse(exchange.body());
  } catch (const nlohmann::json::exception& e) {
    exchange.Error(400, "MalformedJson", e.what());
    return false;
  }
  // Valid JSON such as [] or 3 parses without an exception but would break the member lookups of
  // callers.
  if (!out->is_object()) {
    exchange.Error(400, "MalformedJson", "the body must be a JSON object");
    return false;
  }
  return true;
}

bool ReadString(Exchange& exchange, const nlohmann::json& object, const char* key, bool required, std::string* out) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) {
    *out = it->get<std::string>();
    return true;
  }
  // Only an absent optional member passes, with *out untouched. One that is present with another
  // type, null included, answers 400 even when optional.
  if (it == object.end() && !required) return true;
  exchange.Error(400, "InvalidRequest", std::string("\"") + key + "\" must be a string");
  return false;
}

void StreamFile(Exchange& exchange, const std::filesystem::path& path, uint64_t size, const std::string& content_type) {
  // Shared because the provider below is stored in a copyable function object, which a bare
  // ifstream would prevent, and because it runs after this function has returned.
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  // Opened before the provider is set, while a 500 can still be sent.
  if (!*file) return exchange.Error(500, "StorageError", "cannot read the file");
  exchange.response().status = 200;
  exchange.response().set_header("Content-Disposition", "attachment");
  exchange.response().set_content_provider(
      size, content_type, [file](size_t offset, size_t length, httplib::DataSink& sink) {
        char buffer[65536];
        file->seekg(static_cast<std::streamoff>(offset));
        // Each call sends at most one buffer and the library calls again with the new offset:
        // 150000 bytes go out as 65536, 65536 and 18928.
        const size_t n = std::min(length, sizeof buffer);
        file->read(buffer, static_cast<std::streamsize>(n));
        const std::streamsize got = file->gcount();
        // A read that yields nothing, as when the file is shorter than size, returns false and
        // ends the transfer.
        return got > 0 && sink.write(buffer, static_cast<size_t>(got));
      });
}

}  // namespace nimbrel::services
