// The stand-in's routes on top of the server library. Every request, also one
// that matches no route, passes through Dispatch: the fault script is asked
// first, the route (or the scripted answer) decides the answer, the body is
// drained, the request goes into the log, and the scripted delivery faults
// (refuse, stall, trickle, reset) shape how the answer leaves.
#ifndef NIMBREL_STANDINS_SERVICES_ROUTER_H_
#define NIMBREL_STANDINS_SERVICES_ROUTER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "standins/services/Exchange.h"
#include "standins/services/FaultScript.h"
#include "standins/services/RequestLog.h"
#include "standins/services/StopSignal.h"

namespace nimbrel::services {

enum class BodyMode {
  kBuffered,  // the route sees the whole body (at most kMaxBufferedBody, else 413)
  kStreamed,  // the route reads it through Exchange::ReadBody
};

inline constexpr size_t kMaxBufferedBody = 1024 * 1024;

class Router {
 public:
  using Handler = std::function<void(Exchange&)>;

  Router(RequestLog* log, FaultScript* faults, StopSignal* stop);

  // `pattern` is a regular expression for the whole decoded path; its groups
  // are Exchange::Match(1), ... Routes are tried in the order added.
  void Add(const std::string& method, const std::string& pattern, BodyMode mode, Handler handler);
  // Registers the routes, and for every method a last route that answers 404.
  void Install(httplib::Server* server);

 private:
  struct Route {
    std::string method;
    std::string pattern;
    BodyMode mode;
    Handler handler;
  };

  void Dispatch(const Route* route, const httplib::Request& request, httplib::Response& response,
                const httplib::ContentReader* reader);
  void Deliver(const Fault& fault, const httplib::Request& request, httplib::Response& response);

  RequestLog* const log_;
  FaultScript* const faults_;
  StopSignal* const stop_;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_ROUTER_H_
