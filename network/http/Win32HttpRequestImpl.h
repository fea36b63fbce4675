// The WinHTTP transport: Send runs one complete exchange synchronously on
// the calling thread, in its own session (no connection reuse, no retry, no
// decompression, no cookies). Cancel from any other thread ends it with 1001.
// No peer holds it for ever: besides the idle time-outs, the response head
// must be complete within the time-out of the request having gone out, and a
// body must keep the options' minimum rate; either ends it with 1004.
//
// A request is refused with 1000 before anything is sent when its method or
// URL holds a blank or a control byte, a header name or value holds CR, LF or
// NUL, or its body file could not be opened. Headers and bodies are never
// written to the debug output.
#ifndef NIMBREL_NETWORK_HTTP_WIN32HTTPREQUESTIMPL_H_
#define NIMBREL_NETWORK_HTTP_WIN32HTTPREQUESTIMPL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/http/HttpRequestImpl.h"
#include "network/http/HttpStream.h"
#include "platform/winhttp/winhttp.h"

namespace nuvra::network {

class Win32HttpRequestOptions;
class Win32HttpResponseImpl;

class Win32HttpRequestImpl : public HttpRequestImpl {
 public:
  // A new request: "GET", default options, no headers, body or target.
  static std::shared_ptr<HttpRequest> Create();
  ~Win32HttpRequestImpl() override;

  HttpResult Send() override;
  void Cancel() override;

  // Maps a WinHTTP error code to the exchange's result.
  static HttpResult ResultOfError(uint32_t error);

 protected:
  Win32HttpRequestImpl() = default;

  void OnBodyFileSet(const std::string& path) override;
  void OnBodyStringSet(const std::string& body) override;
  void OnBodyDataSet(const void* data, uint64_t size) override;
  void OnBodyStreamSet(win::ISequentialStream* stream, uint64_t size) override;
  void OnResponseStreamSet(win::ISequentialStream* stream) override;
  void OnResponseFileSet(const std::string& path) override;

 private:
  // What one exchange holds from step to step.
  struct ExchangeState {
    // Closes a session or connection handle the exchange still holds.
    struct HandleCloser {
      win::HINTERNET handle = nullptr;
      ~HandleCloser() {
        if (handle) win::WinHttpCloseHandle(handle);
      }
    };
    HandleCloser session, connection;
    win::HINTERNET request = nullptr;  // closed through request_handle_
    std::shared_ptr<Win32HttpRequestOptions> options;
    std::vector<uint8_t> buffer;
    uint32_t chunk = 0;
    uint32_t status = 0;
    uint32_t error = 0;  // the first failure, a WinHTTP or system code

    // Record `code` (0 counts as an internal error) and answer false.
    bool Fail(uint32_t code);
    bool FailWithLastError();
  };

  // Checks, opens the handles, sends, reads: each step answers false after
  // recording its error, and the next runs only after a true. The end closes
  // the handles and maps the outcome, whatever happened.
  HttpResult Exchange(const std::shared_ptr<Win32HttpRequestImpl>& self, const std::string& method,
                      const std::string& url, double timeout, const HttpHeaderMap& headers, const std::string& proxy,
                      const std::string& bypass, HttpStream* body, HttpStream* sink,
                      std::shared_ptr<Win32HttpResponseImpl>* response);
  static bool CheckRequest(ExchangeState* x, const std::string& method, const std::string& url,
                           const HttpHeaderMap& headers, HttpStream* body);
  // The session with its options, the connection and the request with its
  // time-outs; the request handle becomes cancellable here.
  bool OpenRequest(ExchangeState* x, const std::string& method, const std::string& url, double timeout,
                   const std::string& proxy, const std::string& bypass);
  // Headers, then the body one chunk at a time.
  bool SendRequest(ExchangeState* x, const HttpHeaderMap& headers, HttpStream* body);
  // Status and headers into the response object, then the body into `sink`.
  bool ReadResponse(ExchangeState* x, HttpStream* sink, std::shared_ptr<Win32HttpResponseImpl>* response);
  static bool AddRequestHeaders(win::HINTERNET request, const HttpHeaderMap& headers);
  static bool AddContentLengthHeader(win::HINTERNET request, uint64_t size);
  static bool ReadResponseHeaders(HttpHeaderMap* headers, win::HINTERNET request);
  static uint64_t QueryContentLength(win::HINTERNET request);
  // Replaces a stream under the lock; the old one is released after it.
  void ReplaceBodySource(HttpStream* stream);
  void ReplaceResponseSink(HttpStream* stream);

  win::ComPtr<HttpStream> body_source_;
  win::ComPtr<HttpStream> response_sink_;
  win::HINTERNET request_handle_ = nullptr;  // only inside Send
};

}  // namespace nuvra::network

#endif  // NIMBREL_NETWORK_HTTP_WIN32HTTPREQUESTIMPL_H_
