/*
 * Carries out one HTTP exchange over WinHTTP while the calling thread waits. The setter hooks
 * install a body source and a response sink under the lock; Send copies them and the request's
 * fields under the same lock and works from the copies. Exchange then runs CheckRequest,
 * OpenRequest, SendRequest and ReadResponse in that order, passing one ExchangeState along and
 * stopping at the first failure, before it closes the handles and maps the outcome to a result.
 * The request handle is shared through request_handle_, so that Cancel on another thread can close
 * it under a running call.
 */
#include "network/http/Win32HttpRequestImpl.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include "network/http/HttpRequestFileStream.h"
#include "network/http/HttpRequestIssStream.h"
#include "network/http/HttpRequestMemoryStream.h"
#include "network/http/HttpRequestStringStream.h"
#include "network/http/HttpResponseFileStream.h"
#include "network/http/HttpResponseIssStream.h"
#include "network/http/HttpResponseMemoryStream.h"
#include "network/http/TextConversion.h"
#include "network/http/Win32HttpRequestOptions.h"
#include "network/http/Win32HttpResponseImpl.h"

namespace nuvra::network {
namespace {

constexpr uint32_t kWriteFault = 29;        // ERROR_WRITE_FAULT: the response target failed
constexpr uint32_t kReadFault = 30;         // ERROR_READ_FAULT: the body source failed
constexpr uint32_t kOperationAborted = 995;  // ERROR_OPERATION_ABORTED: a stream answered E_ABORT
constexpr uint32_t kSecureFlag = 0x00800000;
constexpr uint32_t kOpenRequestFlags = 0x1C0;  // escape-disable, escape-disable-query, refresh

// This system stands for Windows 10.0 with no service pack, so bodies above
// 4 GiB go out with their size only in "Content-Length".
bool IsWindowsVersionOrGreater(uint16_t major, uint16_t minor, uint16_t service_pack) {
  constexpr uint16_t kMajor = 10, kMinor = 0, kServicePack = 0;
  // The first field that differs decides: 6.0 passes because 6 is below 10, while 10.0 with
  // service pack 1 fails on the last comparison.
  if (major != kMajor) return major < kMajor;
  if (minor != kMinor) return minor < kMinor;
  return service_pack <= kServicePack;
}

// The bytes are read as unsigned, so UTF-8 bytes from 0x80 up pass instead of counting as negative
// and therefore as control bytes.
bool HasBlankOrControl(const std::string& s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

// The explicit length of 3 keeps the NUL in the search set; without it the literal would end
// there.
bool HasLineBreakOrNul(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

}  // namespace

std::shared_ptr<HttpRequest> Win32HttpRequestImpl::Create() {
  std::shared_ptr<Win32HttpRequestImpl> request(new Win32HttpRequestImpl());
  // The weak self reference can only be set once a shared_ptr owns the object. The streams are
  // built with it, and Send does no exchange when it cannot be locked.
  request->SetSelf(request);
  return request;
}

Win32HttpRequestImpl::~Win32HttpRequestImpl() {
  body_source_.Reset();
  response_sink_.Reset();
}

// Codes not listed here, among them the local read and write faults, become the general failure.
// The code for an aborted stream does too, unless Exchange finds the request cancelled first.
HttpResult Win32HttpRequestImpl::ResultOfError(uint32_t error) {
  switch (error) {
    case win::ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case win::ERROR_WINHTTP_CANNOT_CONNECT:
      return kHttpResultCannotConnect;
    case win::ERROR_WINHTTP_CONNECTION_ERROR:
    case win::ERROR_WINHTTP_RESEND_REQUEST:
      return kHttpResultConnectionError;
    case win::ERROR_WINHTTP_TIMEOUT:
      return kHttpResultTimeout;
    case win::ERROR_WINHTTP_OPERATION_CANCELLED:
      return kHttpResultWinHttpCancelled;
    default:
      return kHttpResultFailed;
  }
}

// Takes over the caller's reference to `stream`. `old` is declared outside the locked block, so
// the replaced stream is released, and perhaps destroyed, only after the lock is gone.
void Win32HttpRequestImpl::ReplaceBodySource(HttpStream* stream) {
  win::ComPtr<HttpStream> old;
  {
    Lockable::ScopedLock lock(*this);
    if (body_source_.Get() == stream) {
      // The same stream is already held, so the reference handed in is surplus and must be
      // dropped.
      if (stream) stream->Release();
      return;
    }
    old = std::move(body_source_);
    body_source_.Attach(stream);
  }
}

// Follows the same ownership and locking rules as ReplaceBodySource.
void Win32HttpRequestImpl::ReplaceResponseSink(HttpStream* stream) {
  win::ComPtr<HttpStream> old;
  {
    Lockable::ScopedLock lock(*this);
    if (response_sink_.Get() == stream) {
      if (stream) stream->Release();
      return;
    }
    old = std::move(response_sink_);
    response_sink_.Attach(stream);
  }
}

// An empty path or a null stream or pointer clears the body or target.
void Win32HttpRequestImpl::OnBodyFileSet(const std::string& path) {
  ReplaceBodySource(path.empty() ? nullptr : new HttpRequestFileStream(self_, Utf8ToWide(path)));
}

// Unlike an empty path, an empty string still installs a source.
void Win32HttpRequestImpl::OnBodyStringSet(const std::string& body) {
  ReplaceBodySource(new HttpRequestStringStream(self_, body));
}

void Win32HttpRequestImpl::OnBodyDataSet(const void* data, uint64_t size) {
  ReplaceBodySource(data ? new HttpRequestMemoryStream(self_, data, size) : nullptr);
}

void Win32HttpRequestImpl::OnBodyStreamSet(win::ISequentialStream* stream, uint64_t size) {
  ReplaceBodySource(stream ? new HttpRequestIssStream(self_, stream, size) : nullptr);
}

void Win32HttpRequestImpl::OnResponseStreamSet(win::ISequentialStream* stream) {
  ReplaceResponseSink(stream ? new HttpResponseIssStream(self_, stream) : nullptr);
}

void Win32HttpRequestImpl::OnResponseFileSet(const std::string& path) {
  ReplaceResponseSink(path.empty() ? nullptr : new HttpResponseFileStream(self_, Utf8ToWide(path)));
}

// The base is told first and the handle closed second. OpenRequest publishes the handle and checks
// for cancellation under this same lock, so a cancel either finds the handle here or is noticed
// there.
void Win32HttpRequestImpl::Cancel() {
  HttpRequestImpl::Cancel();
  Lockable::ScopedLock lock(*this);
  if (request_handle_) {
    win::WinHttpCloseHandle(request_handle_);
    // Nulled so that the end of Exchange does not close it a second time.
    request_handle_ = nullptr;
  }
}

HttpResult Win32HttpRequestImpl::Send() {
  std::shared_ptr<Win32HttpRequestImpl> self;
  std::string method, url, proxy, bypass;
  double timeout = 0;
  HttpHeaderMap headers;
  win::ComPtr<HttpStream> body, sink;
  std::vector<uint8_t> bytes;
  std::shared_ptr<Win32HttpResponseImpl> response;
  HttpResult result = kHttpResultFailed;
  try {
    {
      Lockable::ScopedLock lock(*this);
      // This strong reference keeps the request alive until Send returns, even if the callers drop
      // theirs meanwhile.
      self = std::dynamic_pointer_cast<Win32HttpRequestImpl>(self_.lock());
      method = method_;
      url = url_;
      headers = headers_;
      timeout = options_->GetTimeout();
      // Options of another type leave both strings empty, which OpenRequest treats as no proxy.
      if (auto win32 = std::dynamic_pointer_cast<Win32HttpRequestOptions>(options_)) {
        proxy = win32->GetProxy();
        bypass = win32->GetProxyBypass();
      }
      body = body_source_;
      sink = response_sink_;
    }
    // Without a target of its own, the body is collected in the local `bytes` and handed to the
    // response after the exchange. With a target set, `bytes` stays empty.
    if (!sink) sink.Attach(new HttpResponseMemoryStream(self_, &bytes));
    if (self) result = Exchange(self, method, url, timeout, headers, proxy, bypass, body.Get(), sink.Get(), &response);
    if (response && !bytes.empty()) response->SetBodyBytes(bytes);
  } catch (...) {
    win::OutputDebugStringA("Win32HttpRequestImpl::Send: exception");
    // A cancellation takes precedence over the exception, and a response that already exists gets
    // the same result as the caller.
    result = IsCancelled() ? kHttpResultCancelled : kHttpResultFailed;
    if (response) response->SetStatusCode(result);
  }
  // Reached after an exception as well, so source and target are closed before Send returns.
  if (body) body->Finish();
  if (sink) sink->Finish();
  return result;
}

bool Win32HttpRequestImpl::ExchangeState::Fail(uint32_t code) {
  // Exchange reads an error of 0 as success, so a failure that left no code must be given one.
  error = code ? code : win::ERROR_WINHTTP_INTERNAL_ERROR;
  return false;
}

// Must directly follow the failed call, since another system call in between could overwrite the
// last error.
bool Win32HttpRequestImpl::ExchangeState::FailWithLastError() { return Fail(win::GetLastError()); }

HttpResult Win32HttpRequestImpl::Exchange(const std::shared_ptr<Win32HttpRequestImpl>& self, const std::string& method,
                                          const std::string& url, double timeout, const HttpHeaderMap& headers,
                                          const std::string& proxy, const std::string& bypass, HttpStream* body,
                                          HttpStream* sink, std::shared_ptr<Win32HttpResponseImpl>* response) {
  ExchangeState x;
  // Each step answers false after recording the error; the end runs always.
  if (CheckRequest(&x, method, url, headers, body) && OpenRequest(&x, method, url, timeout, proxy, bypass) &&
      SendRequest(&x, headers, body)) {
    ReadResponse(&x, sink, response);
  }

  // 20. The end, for success and failure alike.
  {
    // Cancel may have closed and nulled the handle already; checking under its lock makes sure
    // only one of the two closes it.
    Lockable::ScopedLock lock(*this);
    if (request_handle_) {
      win::WinHttpCloseHandle(request_handle_);
      request_handle_ = nullptr;
    }
  }
  // The exchange with null keeps HandleCloser's destructor from closing the handle again. Handles
  // go in the reverse of their opening order: request, connection, session.
  if (x.connection.handle) win::WinHttpCloseHandle(std::exchange(x.connection.handle, nullptr));
  if (x.session.handle) win::WinHttpCloseHandle(std::exchange(x.session.handle, nullptr));
  if (!IsCancelled()) self->NotifyCompleted();
  // Cancellation is asked again because it may have come during the notification, and it outranks
  // the error that closing the handle causes. With neither, the result is the HTTP status itself,
  // so a 404 is returned as 404.
  HttpResult result;
  if (IsCancelled())
    result = kHttpResultCancelled;
  else if (x.error != 0)
    result = ResultOfError(x.error);
  else
    result = static_cast<HttpResult>(x.status);
  // Overwrites the status the response was built with: a 200 whose body could not be stored ends
  // up carrying the failure result.
  if (*response) (*response)->SetStatusCode(result);
  return result;
}

bool Win32HttpRequestImpl::CheckRequest(ExchangeState* x, const std::string& method, const std::string& url,
                                        const HttpHeaderMap& headers, HttpStream* body) {
  // Nothing is sent for a request that could break its own framing.
  if (HasBlankOrControl(method) || method.empty() || HasBlankOrControl(url))
    return x->Fail(win::ERROR_INVALID_PARAMETER);
  // AddRequestHeaders joins the headers into one text with CRLF between them, so a line break
  // inside a name or value would start a header of its own.
  for (const auto& [name, value] : headers)
    if (HasLineBreakOrNul(name) || HasLineBreakOrNul(value)) return x->Fail(win::ERROR_WINHTTP_INVALID_HEADER);
  if (body && body->HasFailed()) return x->Fail(kReadFault);
  return true;
}

bool Win32HttpRequestImpl::OpenRequest(ExchangeState* x, const std::string& method, const std::string& url,
                                       double timeout, const std::string& proxy, const std::string& bypass) {
  // 1-2. Session and its options.
  const bool named = !proxy.empty() || !bypass.empty();
  const std::u16string wide_proxy = Utf8ToWide(proxy), wide_bypass = Utf8ToWide(bypass);
  const uint32_t access = named ? win::WINHTTP_ACCESS_TYPE_NAMED_PROXY : win::WINHTTP_ACCESS_TYPE_NO_PROXY;
  x->session.handle = win::WinHttpOpen(u"", access, named ? wide_proxy.c_str() : nullptr,
                                       named ? wide_bypass.c_str() : nullptr, 0);
  if (!x->session.handle) return x->FailWithLastError();
  x->options = std::dynamic_pointer_cast<Win32HttpRequestOptions>(GetOptions());
  // Only the values read from x->options fall back to defaults here; the time-out was read from
  // the request's own options in Send.
  if (!x->options) x->options = Win32HttpRequestOptions::Create();
  uint32_t value = x->options->GetSecureProtocols();
  if (!win::WinHttpSetOption(x->session.handle, win::WINHTTP_OPTION_SECURE_PROTOCOLS, &value, sizeof value))
    return x->FailWithLastError();
  value = x->options->GetRedirectPolicy();
  if (!win::WinHttpSetOption(x->session.handle, win::WINHTTP_OPTION_REDIRECT_POLICY, &value, sizeof value))
    return x->FailWithLastError();

  // 3-4. Crack the URL and connect.
  const std::u16string wide_url = Utf8ToWide(url);
  win::URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks for a pointer into wide_url instead of a copy, so
  // wide_url must outlive `parts`.
  parts.dwHostNameLength = static_cast<uint32_t>(-1);
  parts.dwUrlPathLength = static_cast<uint32_t>(-1);
  if (!win::WinHttpCrackUrl(wide_url.c_str(), static_cast<uint32_t>(wide_url.size()), 0, &parts))
    return x->FailWithLastError();
  if (parts.lpszHostName == nullptr || parts.dwHostNameLength == 0) return x->Fail(win::ERROR_WINHTTP_INVALID_URL);
  const std::u16string host(parts.lpszHostName, parts.dwHostNameLength);
  x->connection.handle = win::WinHttpConnect(x->session.handle, host.c_str(), parts.nPort, 0);
  if (!x->connection.handle) return x->FailWithLastError();

  // 5-6. Open the request: path and query exactly as written.
  const std::u16string wide_method = Utf8ToWide(method);
  const char16_t* object = parts.lpszUrlPath ? parts.lpszUrlPath : wide_url.c_str() + wide_url.size();
  const uint32_t flags = kOpenRequestFlags | (parts.nScheme == win::INTERNET_SCHEME_HTTPS ? kSecureFlag : 0);
  x->request =
      win::WinHttpOpenRequest(x->connection.handle, wide_method.c_str(), object, nullptr, nullptr, nullptr, flags);
  if (!x->request) return x->FailWithLastError();
  {
    Lockable::ScopedLock lock(*this);
    if (IsCancelled()) {
      // A cancel that came before the handle was visible ends it here.
      win::WinHttpCloseHandle(x->request);
      x->request = nullptr;
      return x->Fail(win::ERROR_WINHTTP_OPERATION_CANCELLED);
    }
    // From here on Cancel can close the handle; x->request remains a plain copy for the calls that
    // follow.
    request_handle_ = x->request;
  }

  // 7. Time-outs, whole seconds. The receive time-out also bounds the
  // response head as a whole, and a body must keep the minimum rate, so a
  // peer that trickles bytes cannot hold the exchange for ever.
  if (timeout >= 1.0) {
    // The fraction is dropped before multiplying, so 2.9 gives 2000 ms. From 2147483 seconds up
    // the value is held at INT_MAX, as the product could overflow. Below one second this block is
    // skipped and WinHTTP's own time-outs stay.
    const int ms = timeout >= INT_MAX / 1000 ? INT_MAX : static_cast<int>(timeout) * 1000;
    // Name resolution gets no limit and connecting a fixed 60 seconds; the option governs sending
    // and receiving.
    if (!win::WinHttpSetTimeouts(x->request, 0, 60000, ms, ms)) return x->FailWithLastError();
  }
  const uint32_t window_s = x->options->GetMinimumRateWindow();
  // Windows above 4294967 seconds would overflow 32 bits in milliseconds, so they are held at the
  // maximum.
  const uint32_t window_ms = window_s > UINT32_MAX / 1000 ? UINT32_MAX : window_s * 1000;
  if (!win::WinHttpSetMinimumRate(x->request, x->options->GetMinimumRate(), window_ms)) return x->FailWithLastError();
  return true;
}

bool Win32HttpRequestImpl::SendRequest(ExchangeState* x, const HttpHeaderMap& headers, HttpStream* body) {
  // 8-9. Headers and the body's size.
  if (!AddRequestHeaders(x->request, headers)) return x->FailWithLastError();
  // A total of 0 means no body is sent, even with a source present: the length header and the read
  // loop both depend on it.
  const uint64_t size = body ? body->GetTotal() : 0;
  uint32_t total_length = 0;
  if (size > 0) {
    if (!AddContentLengthHeader(x->request, size)) return x->FailWithLastError();
    // WinHttpSendRequest takes a 32-bit length. A body of 5 GiB leaves it at 0 and is announced
    // only by the header "Content-Length: 5368709120".
    if (size <= 0xFFFFFFFFull)
      total_length = static_cast<uint32_t>(size);
    else if (!IsWindowsVersionOrGreater(6, 0, 0))
      return x->Fail(win::ERROR_NOT_SUPPORTED);
  }

  // 10-11.
  NotifyStarted();
  if (!win::WinHttpSendRequest(x->request, nullptr, 0, nullptr, 0, total_length, 0)) return x->FailWithLastError();

  // 12-13. The body, one chunk at a time; the count is zeroed before each read.
  x->chunk = std::max<uint32_t>(x->options->GetBufferSize(), 512);
  // Sized once for the whole exchange; ReadResponse reuses this buffer and must not read more than
  // x->chunk into it.
  x->buffer.resize(x->chunk);
  if (size > 0) {
    for (;;) {
      uint32_t got = 0;
      win::HRESULT hr = body->Read(x->buffer.data(), x->chunk, &got);
      // E_ABORT is itself a failure code, so it has to be tested before the general check.
      if (hr == win::E_ABORT) return x->Fail(kOperationAborted);
      if (win::FAILED(hr)) return x->Fail(kReadFault);
      // The count decides the end, not the HRESULT: S_FALSE is a success code and passes the check
      // above.
      if (got == 0) break;
      uint32_t written = 0;
      if (!win::WinHttpWriteData(x->request, x->buffer.data(), got, &written)) return x->FailWithLastError();
    }
  }
  return true;
}

bool Win32HttpRequestImpl::ReadResponse(ExchangeState* x, HttpStream* sink,
                                        std::shared_ptr<Win32HttpResponseImpl>* response) {
  // 14-17. Status, headers, the response object.
  if (!win::WinHttpReceiveResponse(x->request, nullptr)) return x->FailWithLastError();
  uint32_t status_size = sizeof x->status;
  // The number flag makes WinHTTP store the status as a 32-bit integer instead of text, which is
  // why x->status can receive it directly.
  if (!win::WinHttpQueryHeaders(x->request, win::WINHTTP_QUERY_STATUS_CODE | win::WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                &x->status, &status_size, nullptr))
    return x->FailWithLastError();
  auto map = std::make_shared<HttpHeaderMap>();
  if (!ReadResponseHeaders(map.get(), x->request)) return x->FailWithLastError();
  *response = std::make_shared<Win32HttpResponseImpl>(x->status, std::string(), map);
  // Published before the body is read, so a failure in the body still leaves a response with its
  // headers.
  SetResponse(*response);

  // 18-19. The body into the sink.
  sink->SetTotal(QueryContentLength(x->request));
  for (;;) {
    uint32_t available = 0;
    if (!win::WinHttpQueryDataAvailable(x->request, &available)) return x->FailWithLastError();
    if (available == 0) break;
    // More may be available than the buffer holds: with 20000 bytes and a chunk of 8192, full
    // reads take 8192, 8192 and 3616 before WinHTTP is asked again.
    while (available > 0) {
      uint32_t got = 0;
      if (!win::WinHttpReadData(x->request, x->buffer.data(), std::min(available, x->chunk), &got))
        return x->FailWithLastError();
      // Nothing arrived although bytes were announced, which counts as a failure. The call itself
      // succeeded, so the last error may be 0, and Fail then substitutes a code.
      if (got == 0) return x->FailWithLastError();
      // No count is asked for, because Write either takes every byte or fails.
      win::HRESULT hr = sink->Write(x->buffer.data(), got, nullptr);
      if (hr == win::E_ABORT) return x->Fail(kOperationAborted);
      if (win::FAILED(hr)) return x->Fail(kWriteFault);
      available -= got;
    }
  }
  return true;
}

// Builds one text with CRLF between the headers and none after the last: A=1 and B=2 become "A:
// 1", CRLF, "B: 2". An empty map succeeds without a call.
bool Win32HttpRequestImpl::AddRequestHeaders(win::HINTERNET request, const HttpHeaderMap& headers) {
  if (headers.empty()) return true;
  std::string text;
  for (const auto& [name, value] : headers) {
    if (!text.empty()) text += "\r\n";
    text += name;
    text += ": ";
    text += value;
  }
  const std::u16string wide = Utf8ToWide(text);
  return win::WinHttpAddRequestHeaders(request, wide.c_str(), static_cast<uint32_t>(wide.size()),
                                       win::WINHTTP_ADDREQ_FLAG_ADD);
}

bool Win32HttpRequestImpl::AddContentLengthHeader(win::HINTERNET request, uint64_t size) {
  const std::u16string wide = Utf8ToWide("Content-Length: " + std::to_string(size));
  return win::WinHttpAddRequestHeaders(request, wide.c_str(), static_cast<uint32_t>(wide.size()),
                                       win::WINHTTP_ADDREQ_FLAG_ADD);
}

bool Win32HttpRequestImpl::ReadResponseHeaders(HttpHeaderMap* headers, win::HINTERNET request) {
  uint32_t size = 0;
  // This call only measures and is expected to fail for want of a buffer. Success means there is
  // nothing to read, and an error other than the short buffer is a real failure.
  if (win::WinHttpQueryHeaders(request, win::WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, nullptr, &size, nullptr))
    return true;
  if (win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) return false;
  // WinHTTP counts in bytes here, so two make one UTF-16 unit.
  std::u16string raw(size / 2, u'\0');
  uint32_t bytes = static_cast<uint32_t>(raw.size() * sizeof(char16_t));
  if (!win::WinHttpQueryHeaders(request, win::WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, raw.data(), &bytes, nullptr))
    return false;
  // On success the count leaves out the terminator that the measured size included, so the string
  // is cut to the text alone.
  raw.resize(std::min<size_t>(raw.size(), bytes / 2));
  const std::string text = WideToUtf8(raw);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // Steps over the whole run of CR and LF, so blank lines between headers yield no entries.
    pos = text.find_first_not_of("\r\n", end);
    if (pos == std::string::npos) pos = text.size();
    if (line.empty()) continue;
    // The name ends at the first colon or blank. "Content-Type: text/html" splits as expected, and
    // the status line "HTTP/1.1 200 OK" is stored too, under the name "HTTP/1.1" with the value
    // "200 OK".
    size_t name_end = line.find_first_of(": ");
    if (name_end == std::string::npos) continue;
    size_t value_start = line.find_first_not_of(": ", name_end);
    std::string name = line.substr(0, name_end);
    // A header with nothing after its colon is kept with an empty value.
    std::string value = value_start == std::string::npos ? std::string() : line.substr(value_start);
    headers->emplace(std::move(name), std::move(value));  // the first of a repeated header wins
  }
  return true;
}

// Answers 0 for a missing or unusable length, which a stream takes as unknown; a declared length
// of 0 looks the same.
uint64_t Win32HttpRequestImpl::QueryContentLength(win::HINTERNET request) {
  char16_t buffer[64] = {};
  uint32_t bytes = 127;
  if (!win::WinHttpQueryHeaders(request, win::WINHTTP_QUERY_CONTENT_LENGTH, nullptr, buffer, &bytes, nullptr))
    return 0;
  // The count is in bytes, hence the halving, and the cap of 63 keeps the copy inside the 64-unit
  // buffer.
  const std::string text = WideToUtf8(std::u16string(buffer, std::min<size_t>(bytes / 2, 63)));
  // Digits only; anything else (signs, fractions, exponents, junk) is unknown.
  if (text.empty() || text.size() > 20) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, a final 5 gives
    // exactly UINT64_MAX and passes, while a 6 is rejected.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace nuvra::network
