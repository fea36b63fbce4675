#ifndef NIMBREL_NETWORK_HTTP_HTTPRESPONSE_H_
#define NIMBREL_NETWORK_HTTP_HTTPRESPONSE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "network/http/HttpHeaderMap.h"

namespace nuvra::network {

// Status, headers and (for an in-memory target) the body of one answer.
// After the exchange the status is its HttpResult: the HTTP status, or the
// failure that ended the exchange after the answer came.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual uint32_t GetStatusCode() = 0;
  // Empty when absent; names compare without letter case.
  virtual std::string GetHeader(const std::string& name) = 0;
  // The response's own map, not a copy; null when there is none. The map
  // holds the status line too, under the protocol version's name.
  virtual std::shared_ptr<HttpHeaderMap> GetHeaders() = 0;
  // Carried, never filled: empty.
  virtual std::string GetText() = 0;
  // A copy of the body bytes.
  virtual std::string GetBody() = 0;
  // The bytes in place (null when empty) and their count.
  virtual const void* GetBodyData(uint64_t* size) = 0;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_HTTPRESPONSE_H_
