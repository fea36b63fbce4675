// The outcome of one exchange: the HTTP status (100..599) when a response
// came, or one of the failure values below.
#ifndef NIMBREL_NETWORK_HTTP_HTTPRESULT_H_
#define NIMBREL_NETWORK_HTTP_HTTPRESULT_H_

#include <cstdint>

namespace nuvra::network {

enum HttpResult : uint32_t {
  kHttpResultFailed = 1000,            // anything not listed below; also a request not sent
  kHttpResultCancelled = 1001,         // Cancel was called, whatever else happened
  kHttpResultCannotConnect = 1002,     // name not resolved, or no connection (12007, 12029)
  kHttpResultConnectionError = 1003,   // reset or closed, or must be resent (12030, 12032)
  kHttpResultTimeout = 1004,           // 12002
  kHttpResultWinHttpCancelled = 1007,  // 12017 without Cancel
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_HTTPRESULT_H_
