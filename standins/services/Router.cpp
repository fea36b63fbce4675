/*
 * Connects the route table to the HTTP server and lets scripted faults change the answers. Install
 * wraps each route in a call to Dispatch, which takes a fault if one is due, produces the answer,
 * logs it and then has Deliver stall, trickle or reset it. Routes have to be added before Install,
 * and the Router must outlive the server's handlers, which point back into it.
 */
#include "standins/services/Router.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <exception>

namespace nimbrel::services {
namespace {

// Pseudo-headers the server library adds to every request; not sent by the client.
bool IsPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Gives -1 for a request without TLS, and Reset ignores negative descriptors.
int SocketOf(const httplib::Request& request) { return request.ssl ? SSL_get_fd(request.ssl) : -1; }

// Makes the coming close a reset, and ends the connection in both directions
// now; the server library then fails its own writes and closes the socket.
void Reset(int fd) {
  if (fd < 0) return;
  // Linger switched on with a timeout of zero makes close drop unsent data and send a reset
  // instead of an orderly end.
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  shutdown(fd, SHUT_RDWR);
}

}  // namespace

Router::Router(RequestLog* log, FaultScript* faults, StopSignal* stop) : log_(log), faults_(faults), stop_(stop) {}

void Router::Add(const std::string& method, const std::string& pattern, BodyMode mode, Handler handler) {
  // Each route has its own allocation, so the raw pointers that Install hands out stay valid when
  // routes_ grows.
  routes_.push_back(std::make_unique<Route>(Route{method, pattern, mode, std::move(handler)}));
}

void Router::Install(httplib::Server* server) {
  auto plain = [this](const Route* route) {
    return [this, route](const httplib::Request& req, httplib::Response& res) { Dispatch(route, req, res, nullptr); };
  };
  auto streamed = [this](const Route* route) {
    return [this, route](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      Dispatch(route, req, res, &reader);
    };
  };
  for (const auto& route : routes_) {
    const Route* r = route.get();
    if (r->method == "GET") server->Get(r->pattern, plain(r));
    else if (r->method == "POST") server->Post(r->pattern, streamed(r));
    else if (r->method == "PUT") server->Put(r->pattern, streamed(r));
    else if (r->method == "PATCH") server->Patch(r->pattern, streamed(r));
    else if (r->method == "DELETE") server->Delete(r->pattern, streamed(r));
  }
  // The server takes the first pattern that matches, so these catch-alls must come after the
  // routes. Their null route becomes a 404 in Dispatch, which keeps unknown paths in the log and
  // open to faults.
  server->Get(".*", plain(nullptr));
  server->Options(".*", plain(nullptr));
  server->Post(".*", streamed(nullptr));
  server->Put(".*", streamed(nullptr));
  server->Patch(".*", streamed(nullptr));
  server->Delete(".*", streamed(nullptr));
}

void Router::Dispatch(const Route* route, const httplib::Request& request, httplib::Response& response,
                      const httplib::ContentReader* reader) {
  Exchange exchange(request, response, reader);
  const std::optional<Fault> fault = faults_->Take(request.method, request.path);
  // A fault with a status replaces the handler. One without it, even a refusal, lets the handler
  // run with all its effects and changes only the delivery.
  if (fault && fault->status) {
    exchange.DrainBody();
    response.status = *fault->status;
    if (!fault->body.empty()) response.set_content(fault->body, fault->content_type);
  } else if (route == nullptr) {
    exchange.DrainBody();
    exchange.Error(404, "NotFound", "no resource " + request.method + " " + request.path);
  } else {
    try {
      if (route->mode == BodyMode::kBuffered && !exchange.BufferBody(kMaxBufferedBody)) {
        exchange.Error(413, "PayloadTooLarge", "the body exceeds " + std::to_string(kMaxBufferedBody) + " bytes");
      } else {
        route->handler(exchange);
      }
    } catch (const std::exception& e) {
      // Drops headers or content the handler had set before it threw, so they do not mix with the
      // 500.
      response = httplib::Response();
      exchange.Error(500, "InternalError", e.what());
    }
    exchange.DrainBody();
  }
  if (fault) {
    // Applied to whichever answer was chosen above, the route's own included.
    for (const auto& [name, value] : fault->headers) response.set_header(name, value);
  }

  LoggedRequest entry;
  entry.method = request.method;
  entry.target = request.target;
  entry.path = request.path;
  for (const auto& [name, value] : request.headers) {
    if (!IsPseudoHeader(name)) entry.headers.emplace_back(name, value);
  }
  entry.body_size = exchange.body_size();
  entry.body_sha256 = exchange.body_sha256();
  entry.status = fault && fault->refuse ? 0 : response.status;
  // Logged before Deliver, which may wait, moves the body away or cuts the connection.
  log_->Append(std::move(entry));

  if (fault) Deliver(*fault, request, response);
}

void Router::Deliver(const Fault& fault, const httplib::Request& request, httplib::Response& response) {
  const int fd = SocketOf(request);
  if (fault.refuse) {
    Reset(fd);
    return;
  }
  if (fault.stall.count() > 0) stop_->WaitFor(fault.stall);
  if (fault.trickle_bytes == 0 && !fault.reset_after) return;
  if (response.body.empty()) {
    // No body to cut: a reset then ends the connection before the answer.
    if (fault.reset_after) Reset(fd);
    return;
  }
  // The provider runs after Deliver has returned, so it shares ownership of the body.
  auto body = std::make_shared<std::string>(std::move(response.body));
  response.body.clear();
  const std::string content_type = response.get_header_value("Content-Type");
  // set_content_provider adds the type again; without the erase the header would be sent twice.
  response.headers.erase("Content-Type");
  // The full size is still announced, so the client can tell that the answer was cut. With a body
  // of 1000, reset_after 300 and trickle_bytes 128, the pieces are 128, 128 and 44, and the call
  // at offset 300 resets.
  const size_t limit = fault.reset_after ? std::min(*fault.reset_after, body->size()) : body->size();
  const size_t piece = fault.trickle_bytes;
  const auto delay = fault.trickle_delay;
  StopSignal* stop = stop_;
  const bool reset = fault.reset_after.has_value();
  response.set_content_provider(
      body->size(), content_type,
      [body, limit, piece, delay, stop, reset, fd](size_t offset, size_t length, httplib::DataSink& sink) {
        if (offset >= limit) {
          if (reset) Reset(fd);
          return false;
        }
        size_t n = std::min(length, limit - offset);
        if (piece > 0) n = std::min(n, piece);
        // The first piece goes out without a delay; a false from WaitFor abandons the rest of the
        // answer.
        if (offset > 0 && delay.count() > 0 && !stop->WaitFor(delay)) return false;
        return sink.write(body->data() + offset, n);
      });
}

}  // namespace nimbrel::services
