// The synchronizer's HTTPS client of the maker's services (the storage API,
// its upload host and the collection routes), on libcurl.
//
// Only absolute https URLs are requested; TLS peer and host are always
// verified, against the CA file named by CURL_CA_BUNDLE when it is set (as
// the library does), else the system's. HTTP/1.1, no proxy, no redirects,
// no "Expect". Every transfer is bounded in time (the connect time-out, and
// a lowest speed over a window that ends a stalled transfer however long
// the body) and every answer in size.
//
// The access token goes into the "Authorization" header and nowhere else:
// nothing here logs, and no error text holds a header, a body sent or a
// token. Each call makes its own handle, so calls are safe from any thread.
#ifndef NIMBREL_STANDINS_SYNCHRONIZER_SERVICESCLIENT_H_
#define NIMBREL_STANDINS_SYNCHRONIZER_SERVICESCLIENT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::sync {

struct ServicesLimits {
  size_t max_answer_bytes = 1 << 20;
  long connect_timeout_ms = 10000;
  // A transfer slower than this many bytes per second over the window ends.
  long low_speed_bytes = 1024;
  long low_speed_seconds = 60;
  // The whole exchange; 0: only the bounds above (for long uploads).
  long total_timeout_ms = 0;
};

// Fills up to `size` bytes of `buffer` with the body's next bytes: how many
// it wrote (0 once the body is complete), or -1 to abandon the transfer.
using BodyReader = std::function<long(char* buffer, size_t size)>;
// The body bytes sent so far of `total`; false abandons the transfer.
using SendProgress = std::function<bool(uint64_t sent, uint64_t total)>;

struct ServicesRequest {
  std::string method = "GET";
  std::string url;
  std::string access_token;  // "Authorization: Bearer <token>" when not empty
  std::vector<std::pair<std::string, std::string>> headers;  // after the client's own
  // A body held in memory, or `body_size` bytes from `reader`.
  std::string body;
  BodyReader reader;
  uint64_t body_size = 0;
  SendProgress progress;
};

struct ServicesAnswer {
  long status = 0;     // the HTTP status; 0 when no answer came
  std::string body;    // the answer's body (only when it fitted the limit)
  std::string error;   // empty when an answer came whole; else why not
  bool ok() const { return status != 0 && error.empty(); }
};

class ServicesClient {
 public:
  // `api_client_id` goes out as "x-api-client-id" with every request.
  explicit ServicesClient(std::string api_client_id, ServicesLimits limits = {});
  ServicesClient(const ServicesClient&) = delete;
  ServicesClient& operator=(const ServicesClient&) = delete;

  ServicesAnswer Send(const ServicesRequest& request) const;
  // GET, "Accept" `accept` when not empty.
  ServicesAnswer Get(const std::string& url, const std::string& access_token, const std::string& accept = "") const;
  // A JSON body ("Content-Type: application/json").
  ServicesAnswer SendJson(const std::string& method, const std::string& url, const std::string& access_token,
                          const std::string& json) const;

  // Ends every transfer under way and refuses later ones ("stopped"); safe
  // from any thread.
  void Stop() { stopped_.store(true); }

 private:
  const std::string api_client_id_;
  const ServicesLimits limits_;
  std::atomic<bool> stopped_{false};
};

}  // namespace nimbrel::sync

#endif  // NIMBREL_STANDINS_SYNCHRONIZER_SERVICESCLIENT_H_
