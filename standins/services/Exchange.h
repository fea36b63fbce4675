// One request and its answer as a route sees them. The request body is read
// once: whole for buffered routes, in pieces through ReadBody for streamed
// ones; either way its size and SHA-256 are counted for the log, and whatever
// a route leaves unread is drained before the answer goes out, so the
// connection stays usable.
#ifndef NIMBREL_STANDINS_SERVICES_EXCHANGE_H_
#define NIMBREL_STANDINS_SERVICES_EXCHANGE_H_

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "standins/services/Sha256.h"

namespace nimbrel::services {

// The storage API's media type, sent as Content-Type of its JSON answers.
inline constexpr char kVeltrixJson[] = "application/vnd.brevant.veltrix+json;version=1";

class Exchange {
 public:
  // `reader` is null for requests whose body the server library read itself.
  Exchange(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader* reader);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const httplib::Request& request() const { return request_; }
  httplib::Response& response() { return response_; }
  std::string Header(const std::string& name) const;
  std::string Param(const std::string& name) const;
  std::string Match(size_t index) const;  // regex group of the route's pattern
  std::string BearerToken() const;        // after "Bearer " in Authorization, or ""

  // Reads the body into body(); false (the rest drained) when it exceeds `limit`.
  bool BufferBody(size_t limit);
  const std::string& body() const { return body_; }
  // Hands the body to `sink` piece by piece; when the sink answers false the
  // rest is drained unread. False when the client broke off mid-body.
  bool ReadBody(const std::function<bool(const char*, size_t)>& sink);
  void DrainBody();
  bool body_complete() const { return body_complete_; }
  uint64_t body_size() const { return body_size_; }
  const std::string& body_sha256();

  void Json(int status, const nlohmann::json& body, const char* content_type = kVeltrixJson);
  // {"error": {"code": code, "message": message}}
  void Error(int status, const std::string& code, const std::string& message);
  void Html(int status, const std::string& title, const std::string& text);

 private:
  const httplib::Request& request_;
  httplib::Response& response_;
  const httplib::ContentReader* reader_;
  bool consumed_ = false;
  bool body_complete_ = true;
  std::string body_;
  uint64_t body_size_ = 0;
  Sha256 digest_;
  std::string sha256_;
};

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_EXCHANGE_H_
