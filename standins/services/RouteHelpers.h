// Checks that every storage route makes before its own work.
#ifndef NIMBREL_STANDINS_SERVICES_ROUTEHELPERS_H_
#define NIMBREL_STANDINS_SERVICES_ROUTEHELPERS_H_

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "standins/services/Exchange.h"
#include "standins/services/ServicesState.h"

namespace nimbrel::services {

// A storage request needs a non-empty "x-api-client-id" (else 400) and a
// bearer token the identity service issued and that is still good (else 401
// with a WWW-Authenticate challenge). On success *user is the token's user.
bool RequireUser(Exchange& exchange, const ServicesState& state, std::string* user);

// The same, with the token optional: no Authorization header passes as an
// anonymous caller (*user empty); a token that is there must be good.
bool AllowAnonymous(Exchange& exchange, const ServicesState& state, std::string* user);

// The buffered body as a JSON object, sent with a JSON media type; else 415 or 400.
bool ParseJsonObject(Exchange& exchange, nlohmann::json* out);

// Reads a member of the expected type into *out; absent or mistyped members
// answer 400 naming the member when required, and leave *out otherwise.
bool ReadString(Exchange& exchange, const nlohmann::json& object, const char* key, bool required, std::string* out);

// Answers 200 with the file's `size` bytes, read from disk as they leave (a
// large file is never held in memory); 500 when it cannot be read.
void StreamFile(Exchange& exchange, const std::filesystem::path& path, uint64_t size, const std::string& content_type);

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_ROUTEHELPERS_H_
