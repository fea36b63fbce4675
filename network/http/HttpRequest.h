// One HTTP exchange: fill it (URL, method, headers, options, observer, one
// body source, one response target), send it once, maybe cancel it from
// another thread, then read the response. Narrow strings are UTF-8. Every
// accessor is safe from any thread; getters return copies.
#ifndef NIMBREL_NETWORK_HTTP_HTTPREQUEST_H_
#define NIMBREL_NETWORK_HTTP_HTTPREQUEST_H_

#include <cstdint>
#include <memory>
#include <string>

#include "network/http/HttpHeaderMap.h"
#include "network/http/HttpResult.h"
#include "platform/com/com.h"

namespace nuvra::network {

class HttpRequestObserver;
class HttpRequestOptionsBase;
class HttpResponse;

class HttpRequest {
 public:
  virtual ~HttpRequest() = default;

  // The very object the request will use (not a copy).
  virtual std::shared_ptr<HttpRequestOptionsBase> GetOptions() = 0;
  // Null stores fresh default options.
  virtual void SetOptions(std::shared_ptr<HttpRequestOptionsBase> options) = 0;
  virtual std::string GetUrl() = 0;
  virtual void SetUrl(const std::string& url) = 0;
  // "GET" at first.
  virtual std::string GetMethod() = 0;
  virtual void SetMethod(const std::string& method) = 0;
  // Empty when absent. Names compare without letter case.
  virtual std::string GetHeader(const std::string& name) = 0;
  // Replaces the value of an existing name (keeping its first spelling) or adds it.
  virtual void SetHeader(const std::string& name, const std::string& value) = 0;
  // A new copy of the map.
  virtual std::shared_ptr<HttpHeaderMap> GetHeaders() = 0;
  virtual std::shared_ptr<HttpRequestObserver> GetObserver() = 0;
  virtual void SetObserver(std::shared_ptr<HttpRequestObserver> observer) = 0;

  // The whole exchange, synchronously on the calling thread.
  virtual HttpResult Send() = 0;

  // The body is one of four kinds; setting one clears the other three.
  virtual std::string GetBodyFile() = 0;
  virtual void SetBodyFile(const std::string& path) = 0;
  virtual std::string GetBodyString() = 0;
  virtual void SetBodyString(const std::string& body) = 0;
  // The caller's memory, not copied: it must outlive the exchange.
  virtual const void* GetBodyData(uint64_t* size) = 0;
  virtual void SetBodyData(const void* data, uint64_t size) = 0;
  // The caller's stream, read up to `size` bytes.
  virtual win::ISequentialStream* GetBodyStream(uint64_t* size) = 0;
  virtual void SetBodyStream(win::ISequentialStream* stream, uint64_t size) = 0;

  // The response body goes to a file or a caller's stream; with neither it
  // is collected in memory and given to the response.
  virtual std::string GetResponseFile() = 0;
  virtual void SetResponseFile(const std::string& path) = 0;
  virtual win::ISequentialStream* GetResponseStream() = 0;
  virtual void SetResponseStream(win::ISequentialStream* stream) = 0;

  // Any thread; one way. A running exchange ends with 1001.
  virtual void Cancel() = 0;
  virtual bool IsCancelled() = 0;
  // Null until status and headers arrived.
  virtual std::shared_ptr<HttpResponse> GetResponse() = 0;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_HTTPREQUEST_H_
