/*
 * Wraps one httplib request and response for the routes, reading the body at most once and hashing
 * and counting it on the way. BufferBody and DrainBody both go through ReadBody, so the first of
 * the three to run consumes the body and decides where its bytes go. The answer methods fill in
 * the response's status and content; a later call replaces what an earlier one set.
 */
#include "standins/services/Exchange.h"

#include <strings.h>

namespace nimbrel::services {
namespace {

std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Exchange::Exchange(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader* reader)
    : request_(request), response_(response), reader_(reader) {}

std::string Exchange::Header(const std::string& name) const { return request_.get_header_value(name); }

std::string Exchange::Param(const std::string& name) const { return request_.get_param_value(name); }

std::string Exchange::Match(size_t index) const {
  return index < request_.matches.size() ? request_.matches[index].str() : std::string();
}

std::string Exchange::BearerToken() const {
  const std::string value = Header("Authorization");
  // The scheme is matched without regard to case and takes 7 bytes, so "bearer abc" gives "abc",
  // while "Bearer " with nothing after it gives an empty token.
  if (value.size() <= 7 || strncasecmp(value.c_str(), "Bearer ", 7) != 0) return std::string();
  return value.substr(7);
}

bool Exchange::ReadBody(const std::function<bool(const char*, size_t)>& sink) {
  // The stream cannot be read twice: a later call never reaches its sink and gets the first call's
  // result.
  if (consumed_) return body_complete_;
  consumed_ = true;
  bool forwarding = static_cast<bool>(sink);
  auto receive = [&](const char* data, size_t size) {
    digest_.Update(data, size);
    body_size_ += size;
    // Still answers true after the sink has refused, since false would make httplib stop reading
    // and leave body bytes on the connection.
    if (forwarding && !sink(data, size)) forwarding = false;
    return true;
  };
  if (reader_ == nullptr) {
    if (!request_.body.empty()) receive(request_.body.data(), request_.body.size());
    return true;
  }
  body_complete_ = (*reader_)(receive);
  return body_complete_;
}

bool Exchange::BufferBody(size_t limit) {
  bool fits = true;
  ReadBody([&](const char* data, size_t size) {
    // A body of exactly limit bytes fits. With a limit of 10, 8 bytes held and 3 more arriving
    // make 11, so what was held is dropped too.
    if (body_.size() + size > limit) {
      fits = false;
      body_.clear();
      return false;
    }
    body_.append(data, size);
    return true;
  });
  // Speaks of size only; a client that broke off shows in body_complete().
  return fits;
}

void Exchange::DrainBody() { ReadBody(nullptr); }

const std::string& Exchange::body_sha256() {
  // The digest is finished once and its text kept, so ask only after the body has been read.
  if (sha256_.empty()) sha256_ = digest_.FinishHex();
  return sha256_;
}

void Exchange::Json(int status, const nlohmann::json& body, const char* content_type) {
  response_.status = status;
  response_.set_content(body.dump(), content_type);
}

void Exchange::Error(int status, const std::string& code, const std::string& message) {
  Json(status, {{"error", {{"code", code}, {"message", message}}}});
}

void Exchange::Html(int status, const std::string& title, const std::string& text) {
  response_.status = status;
  response_.set_content("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) +
                            "</title></head><body><h1>" + HtmlEscape(title) + "</h1><p>" + HtmlEscape(text) +
                            "</p></body></html>\n",
                        "text/html; charset=utf-8");
}

}  // namespace nimbrel::services
