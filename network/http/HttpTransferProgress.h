/*
 * Holds two 64-bit byte counts, so transfers above 4 GiB fit; both start at 0.
 */
#ifndef NIMBREL_NETWORK_HTTP_HTTPTRANSFERPROGRESS_H_
#define NIMBREL_NETWORK_HTTP_HTTPTRANSFERPROGRESS_H_

#include <cstdint>

namespace nuvra::network {

struct HttpTransferProgress {
  uint64_t total = 0;  // 0: unknown
  uint64_t transferred = 0;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_HTTPTRANSFERPROGRESS_H_
