#ifndef NIMBREL_NETWORK_HTTP_WIN32HTTPREQUESTOPTIONS_H_
#define NIMBREL_NETWORK_HTTP_WIN32HTTPREQUESTOPTIONS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "network/http/HttpRequestOptionsBase.h"

namespace nuvra::network {

// Options of the WinHTTP transport. Defaults: time-out 60.0 s, no proxy, no
// bypass, buffer 32768 bytes, secure protocols 0x800 (TLS 1.2), redirect
// policy 1 (follow, never from https to http), a minimum body rate of 1024
// bytes per second over 60 s. Every accessor takes the object's lock.
class Win32HttpRequestOptions : public HttpRequestOptionsBase {
 public:
  static std::shared_ptr<Win32HttpRequestOptions> Create();

  // A WinHTTP proxy list ("host:port", several separated by ";"), UTF-8.
  virtual void SetProxy(const std::string& proxy) = 0;
  virtual std::string GetProxy() const = 0;
  // A WinHTTP bypass list, UTF-8.
  virtual void SetProxyBypass(const std::string& bypass) = 0;
  virtual std::string GetProxyBypass() const = 0;
  // Chunk size for sending and receiving; stored as given, used as at least 512.
  virtual uint32_t GetBufferSize() const = 0;
  virtual void SetBufferSize(uint32_t bytes) = 0;
  // WinHTTP secure-protocol flags (session option 84).
  virtual uint32_t GetSecureProtocols() const = 0;
  virtual void SetSecureProtocols(uint32_t flags) = 0;
  // WinHTTP redirect policy (session option 88): 0 never, 1 not from https to http, 2 always.
  virtual uint32_t GetRedirectPolicy() const = 0;
  virtual void SetRedirectPolicy(uint32_t policy) = 0;
  // A body, sent or received, that moves slower than this on average over
  // each window of waiting fails the exchange with the time-out (1004). 0 for
  // either value sets no minimum rate.
  virtual uint32_t GetMinimumRate() const = 0;  // bytes per second
  virtual void SetMinimumRate(uint32_t bytes_per_second) = 0;
  virtual uint32_t GetMinimumRateWindow() const = 0;  // seconds
  virtual void SetMinimumRateWindow(uint32_t seconds) = 0;
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_WIN32HTTPREQUESTOPTIONS_H_
