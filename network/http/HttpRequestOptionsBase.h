#ifndef NIMBREL_NETWORK_HTTP_HTTPREQUESTOPTIONSBASE_H_
#define NIMBREL_NETWORK_HTTP_HTTPREQUESTOPTIONSBASE_H_

#include <memory>

namespace nuvra::network {

// Transport options shared by pointer: whoever holds the same object sees
// the same values.
class HttpRequestOptionsBase {
 public:
  virtual ~HttpRequestOptionsBase() = default;
  // Seconds; whole seconds bound each send and each receive wait, and the
  // response head as a whole from the moment the request has gone out.
  virtual double GetTimeout() const = 0;
  virtual void SetTimeout(double seconds) = 0;
  // A new object with every value copied, made under this object's lock.
  virtual std::shared_ptr<HttpRequestOptionsBase> Clone() const = 0;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_HTTPREQUESTOPTIONSBASE_H_
