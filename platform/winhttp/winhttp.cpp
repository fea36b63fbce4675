/*
 * Runs an HTTPS exchange through three kinds of handle: a session holds agent, proxy and policy, a
 * connection adds host and port, and a request copies these and does the transfer. Children share
 * ownership of their parents, so handles may be closed in any order. A request advances by its
 * flags: headers are added until `sent`, the body is written between `sent` and `received`, and
 * the answer is read after `received`. Request calls hold `call_mu` while they work;
 * WinHttpCloseHandle does not, so it can end a blocked one. URL cracking and the user's proxy
 * settings need no handle.
 */
#include "platform/winhttp/winhttp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system/FaultHook.h"
#include "platform/text/ascii.h"
#include "platform/text/utf.h"
#include "platform/winhttp/HandleTable.h"
#include "platform/winhttp/HttpText.h"
#include "platform/winhttp/Transfer.h"
#include "platform/winhttp/UrlCracker.h"
#include "platform/winhttp/UserProxySettings.h"

// The public calls: argument and handle-state checks, then the part that
// does the work (HandleTable, Transfer, UrlCracker, UserProxySettings).
namespace win {

// WinHttpCrackUrl accepts only a dwStructSize equal to this sizeof, so a changed layout would turn
// away callers that pass 104.
static_assert(sizeof(URL_COMPONENTS) == 104, "URL_COMPONENTS must keep the Windows x64 layout");

namespace {

using namespace internal;
using nimbrel::platform::HasBlankOrControl;
using nimbrel::platform::ParseDecimal;
using nimbrel::platform::TrimBlanks;
using nimbrel::text::EqualsIgnoreAsciiCase;

// Sets the error and gives the false result together, so a failing path is a single `return
// Fail(...)`.
bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

// One slot for the whole process, built on first use, so it does not depend on the order in which
// static objects are initialised.
internal::FaultHookSlot<>& Faults() {
  static internal::FaultHookSlot<> slot;
  return slot;
}

// The error a test asked for, or 0.
uint32_t Fault(std::string_view call) { return Faults().Ask(call); }

// A null string reads as an empty one, which lets the optional arguments go through Narrow without
// a check of their own.
std::u16string_view View(const char16_t* s) {
  return s ? std::u16string_view(s) : std::u16string_view();
}

std::string Narrow(const char16_t* s) { return nimbrel::text::Utf16ToUtf8(View(s)); }

// Uses malloc because the caller gives the copy back through GlobalFree, which calls std::free;
// the two must stay a pair. Null means out of memory, and an empty text still gets a buffer with
// its NUL.
char16_t* CopyOut(std::u16string_view s) {
  char16_t* p = static_cast<char16_t*>(std::malloc((s.size() + 1) * sizeof(char16_t)));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size() * sizeof(char16_t));
  p[s.size()] = 0;
  return p;
}

// Text answer of WinHttpQueryHeaders with the Windows size rules.
bool TextAnswer(const std::string& utf8, void* buffer, uint32_t* buffer_length) {
  std::u16string text = nimbrel::text::Utf8ToUtf16(utf8);
  const uint64_t need = (text.size() + 1) * sizeof(char16_t);
  // The size asked for includes the NUL, the size reported on success does not: "200" needs 8
  // bytes and then reports 6. Nothing is written to a buffer that is too small.
  if (buffer == nullptr || *buffer_length < need) {
    *buffer_length = static_cast<uint32_t>(std::min<uint64_t>(need, UINT32_MAX));
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  static_cast<char16_t*>(buffer)[text.size()] = 0;
  *buffer_length = static_cast<uint32_t>(text.size() * sizeof(char16_t));
  return true;
}

// Values of header `name` in the final answer, in order.
std::vector<std::string> HeaderValues(const std::string& head, std::string_view name) {
  std::vector<std::string> out;
  std::string_view rest = head;
  // The first line is the status line and is skipped, so a colon in its reason text cannot pass
  // for a header. A head without CRLF has no header lines at all.
  size_t first = rest.find("\r\n");
  if (first == std::string_view::npos) return out;
  rest.remove_prefix(first + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    // Without a closing CRLF the rest is the last line; taking all of it away ends the loop. The
    // empty line that closes the head has no colon and drops out below.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsIgnoreAsciiCase(TrimBlanks(line.substr(0, colon)), name))
      out.emplace_back(TrimBlanks(line.substr(colon + 1)));
  }
  return out;
}

}  // namespace

HINTERNET WinHttpOpen(const char16_t* agent, uint32_t access_type, const char16_t* proxy,
                      const char16_t* bypass, uint32_t flags) {
  if (uint32_t e = Fault("WinHttpOpen")) return SetLastError(e), nullptr;
  // Flags must be 0, which also refuses WINHTTP_FLAG_ASYNC, and
  // WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY is not among the accepted types.
  if (flags != 0 || (access_type != WINHTTP_ACCESS_TYPE_NO_PROXY && access_type != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY &&
                     access_type != WINHTTP_ACCESS_TYPE_NAMED_PROXY)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto session = std::make_shared<Session>();
  session->agent = Narrow(agent);
  if (access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    session->named_proxy = true;
    session->proxy_list = Narrow(proxy);
    session->bypass_list = Narrow(bypass);
    // Refused here rather than later, since a session marked as using a named proxy but holding no
    // list would have nowhere to send its requests.
    if (session->proxy_list.empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  // Every connection and request descends from a session handle, so doing this before the first
  // handle is given out puts it ahead of any transfer.
  InitTransfers();
  return InsertHandle(std::move(session));
}

bool WinHttpCloseHandle(HINTERNET handle) {
  if (uint32_t e = Fault("WinHttpCloseHandle")) return Fail(e);
  // Leaving the table comes first: from here on the handle cannot be found, and a second close
  // gets ERROR_INVALID_HANDLE. The shared pointer keeps the object alive for the call to Close
  // below.
  std::shared_ptr<Object> object = RemoveHandle(handle);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  // Close is called without taking `call_mu`. A blocked call holds that mutex for as long as it
  // waits, so locking here would wait for the very call that is to be ended. Sessions and
  // connections have nothing to interrupt.
  if (object->kind == Kind::kRequest) static_cast<Request*>(object.get())->Close();
  // The object dies here or when a call still running on it returns.
  return true;
}

bool WinHttpSetOption(HINTERNET handle, uint32_t option, const void* buffer, uint32_t length) {
  if (uint32_t e = Fault("WinHttpSetOption")) return Fail(e);
  auto session = LookupHandle<Session>(handle, Kind::kSession);
  if (!session) return false;
  if (option != WINHTTP_OPTION_SECURE_PROTOCOLS && option != WINHTTP_OPTION_REDIRECT_POLICY)
    return Fail(ERROR_WINHTTP_INVALID_OPTION);
  if (buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (length < sizeof(uint32_t)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  uint32_t value;
  // Copied bytewise because the caller's buffer need not be aligned for a uint32_t. A longer
  // buffer is accepted, and only its first 4 bytes count.
  std::memcpy(&value, buffer, sizeof value);
  if (option == WINHTTP_OPTION_SECURE_PROTOCOLS) {
    if (!KnownSecureProtocols(value)) return Fail(ERROR_INVALID_PARAMETER);
    // Stored without a lock; WinHttpOpenRequest loads the value once per request, so requests
    // already open keep the one they started with.
    session->secure_protocols.store(value);
  } else {
    if (value > WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS) return Fail(ERROR_INVALID_PARAMETER);
    session->redirect_policy.store(value);
  }
  return true;
}

HINTERNET WinHttpConnect(HINTERNET session_handle, const char16_t* server, INTERNET_PORT port, uint32_t reserved) {
  if (uint32_t e = Fault("WinHttpConnect")) return SetLastError(e), nullptr;
  auto session = LookupHandle<Session>(session_handle, Kind::kSession);
  if (!session) return nullptr;
  if (reserved != 0) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  std::string host = Narrow(server);
  // These characters would end or split the host part of a URL, so "example.com/a" is refused.
  // Brackets are refused too: an IPv6 address is passed bare, the form in which WinHttpCrackUrl
  // gives it out.
  if (host.empty() || HasBlankOrControl(host) || host.find_first_of("/?#@[]") != std::string::npos) {
    SetLastError(ERROR_WINHTTP_INVALID_URL);
    return nullptr;
  }
  auto connect = std::make_shared<Connect>();
  // Holding the session keeps its agent, proxy and options available to later requests even after
  // the session handle is closed.
  connect->session = std::move(session);
  connect->host = std::move(host);
  connect->port = port;
  return InsertHandle(std::move(connect));
}

HINTERNET WinHttpOpenRequest(HINTERNET connect_handle, const char16_t* verb, const char16_t* object,
                             const char16_t* version, const char16_t* referrer,
                             const char16_t** accept_types, uint32_t flags) {
  if (uint32_t e = Fault("WinHttpOpenRequest")) return SetLastError(e), nullptr;
  auto connect = LookupHandle<Connect>(connect_handle, Kind::kConnect);
  if (!connect) return nullptr;
  if (version != nullptr || referrer != nullptr || accept_types != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!(flags & WINHTTP_FLAG_SECURE)) {
    SetLastError(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    return nullptr;
  }
  // An empty verb counts as a null one, so both give GET.
  std::string v = verb && *verb ? Narrow(verb) : std::string("GET");
  std::string target = Narrow(object);
  if (target.empty()) target = "/";
  // "a/b" becomes "/a/b". A lone "*" stays as it is, being the target form HTTP defines for
  // OPTIONS on the whole server.
  if (target[0] != '/' && target != "*") target.insert(target.begin(), '/');
  // Verb and target both go into the request line, where a blank would shift its fields and a CR
  // or LF would start a new line.
  if (HasBlankOrControl(v) || HasBlankOrControl(target)) {
    SetLastError(ERROR_WINHTTP_INVALID_HEADER);
    return nullptr;
  }
  std::shared_ptr<Request> r = Request::Make();
  if (!r) return SetLastError(ERROR_NOT_ENOUGH_MEMORY), nullptr;
  // This reference lives inside `connect`, so `connect` may be moved into the request only after
  // the last read of the session, host and port.
  const Session& s = *connect->session;
  // The request takes copies, which fixes its settings at this moment; a later WinHttpSetOption on
  // the session changes only requests opened afterwards.
  r->agent = s.agent;
  r->named_proxy = s.named_proxy;
  r->proxy_list = s.proxy_list;
  r->bypass_list = s.bypass_list;
  r->secure_protocols = s.secure_protocols.load();
  r->redirect_policy = s.redirect_policy.load();
  r->verb = std::move(v);
  r->host = connect->host;
  // Port 0 can only mean 443 here, since a request without WINHTTP_FLAG_SECURE was turned away
  // above.
  r->port = connect->port == INTERNET_DEFAULT_PORT ? INTERNET_DEFAULT_HTTPS_PORT : connect->port;
  r->target = std::move(target);
  r->connect = std::move(connect);
  return InsertHandle(std::move(r));
}

bool WinHttpSetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive) {
  if (uint32_t e = Fault("WinHttpSetTimeouts")) return Fail(e);
  auto r = LookupHandle<Request>(handle, Kind::kRequest);
  if (!r) return false;
  // All four values are checked before any is stored, so a bad one leaves the earlier limits in
  // place. -1 is the only negative accepted, and the max below turns it into 0, no limit.
  if (resolve < -1 || connect < -1 || send < -1 || receive < -1) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(r->call_mu);
  r->resolve_ms = std::max(resolve, 0);
  r->connect_ms = std::max(connect, 0);
  r->send_ms = std::max(send, 0);
  r->receive_ms = std::max(receive, 0);
  return true;
}

bool WinHttpSetMinimumRate(HINTERNET handle, uint32_t bytes_per_second, uint32_t window_ms) {
  if (uint32_t e = Fault("WinHttpSetMinimumRate")) return Fail(e);
  auto r = LookupHandle<Request>(handle, Kind::kRequest);
  if (!r) return false;
  std::lock_guard<std::mutex> lock(r->call_mu);
  // Both values are stored unchecked, 0 being valid for either. With 1024 and 60000, a window has
  // to move 1024 x 60000 / 1000 = 61440 bytes.
  r->min_rate = bytes_per_second;
  r->rate_window_ms = window_ms;
  return true;
}

bool WinHttpAddRequestHeaders(HINTERNET handle, const char16_t* headers, uint32_t length, uint32_t modifiers) {
  if (uint32_t e = Fault("WinHttpAddRequestHeaders")) return Fail(e);
  auto r = LookupHandle<Request>(handle, Kind::kRequest);
  if (!r) return false;
  if (headers == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string_view wide = length == 0xFFFFFFFFu ? std::u16string_view(headers)
                                                   : std::u16string_view(headers, length);
  const std::string text = nimbrel::text::Utf16ToUtf8(wide);
  // Lines are collected here first and reach the request only once all have passed, so a bad third
  // line does not leave the first two added.
  std::vector<Header> parsed;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    // Empty lines are passed over, so a CRLF after the last header does no harm.
    if (line.empty()) continue;
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
    // stop before it. A lone CR or LF is caught here because only the full pair separates lines.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      return Fail(ERROR_WINHTTP_INVALID_HEADER);
    // The split is at the first colon, so "X-Time: 10:30" gives the value "10:30".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(ERROR_WINHTTP_INVALID_HEADER);
    std::string_view name = line.substr(0, colon);
    if (HasBlankOrControl(name)) return Fail(ERROR_WINHTTP_INVALID_HEADER);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and
    // fall below 0x20. Tab is the one control character let through.
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return Fail(ERROR_WINHTTP_INVALID_HEADER);
    parsed.push_back({std::string(name), std::string(value)});
  }
  // Parsing needed only local data, so the lock starts here, and `sent` is tested under it
  // together with the change to the list.
  std::lock_guard<std::mutex> lock(r->call_mu);
  if (r->sent) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // Lines are applied in order, so each sees the effect of those before it: with ADD_IF_NEW, the
  // second of two equal names in one call is skipped.
  for (Header& h : parsed) {
    // REPLACE is tested first and wins when ADD_IF_NEW is set as well. It changes only the first
    // match; without a match the header is appended, unless its value is empty. With neither flag
    // the header is simply appended, so ADD needs no test.
    if (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) {
      auto it = std::find_if(r->headers.begin(), r->headers.end(),
                             [&](const Header& x) { return EqualsIgnoreAsciiCase(x.name, h.name); });
      if (it != r->headers.end()) {
        if (h.value.empty())
          r->headers.erase(it);
        else
          it->value = std::move(h.value);
        continue;
      }
      if (h.value.empty()) continue;
    } else if ((modifiers & WINHTTP_ADDREQ_FLAG_ADD_IF_NEW) && FindHeader(r->headers, h.name)) {
      continue;
    }
    r->headers.push_back(std::move(h));
  }
  return true;
}

bool WinHttpSendRequest(HINTERNET handle, const char16_t* headers, uint32_t headers_length, void* optional,
                        uint32_t optional_length, uint32_t total_length, uintptr_t /*context*/) {
  if (uint32_t e = Fault("WinHttpSendRequest")) return Fail(e);
  auto r = LookupHandle<Request>(handle, Kind::kRequest);
  if (!r) return false;
  if ((headers != nullptr && headers_length != 0) || optional != nullptr || optional_length != 0)
    return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(r->call_mu);
  if (r->closed) return Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (r->sent) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // Kept in 64 bits because the header may declare more than `total_length` can hold: "5000000000"
  // with a `total_length` of 0 declares 5000000000 bytes. When both are given they must agree.
  uint64_t declared = total_length;
  if (const Header* cl = FindHeader(r->headers, "Content-Length")) {
    uint64_t v = 0;
    if (!ParseDecimal(TrimBlanks(cl->value), &v)) return Fail(ERROR_WINHTTP_INVALID_HEADER);
    if (total_length != 0 && v != total_length) return Fail(ERROR_INVALID_PARAMETER);
    declared = v;
  }
  r->declared = declared;
  uint32_t err = StartTransfer(*r);
  if (err) return Fail(err);
  // Set only after the start has succeeded. From then on headers are frozen and body writes are
  // allowed.
  r->sent = true;
  return true;
}

bool WinHttpWriteData(HINTERNET handle, const void* buffer, uint32_t bytes, uint32_t* written) {
  if (uint32_t e = Fault("WinHttpWriteData")) return Fail(e);
  auto r = LookupHandle<Request>(handle, Kind::kRequest);
  if (!r) return false;
  if (buffer == nullptr && bytes != 0) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(r->call_mu);
  if (written) *written = 0;
  if (r->closed) return Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (!r->sent || r->received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // Compares with what is left instead of adding first. This check keeps `written` from passing
  // `declared`, so the difference cannot wrap: with 10 declared and 8 written, 3 more bytes are
  // refused whole, as 3 > 2.
  if (bytes > r->declared - r->written) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (bytes == 0) return true;
  if (uint32_t err = SendBody(*r, buffer, bytes)) return Fail(err);
  // Bytes the server no longer takes (it has answered) count as written.
  r->written += bytes;
  if (written) *written = bytes;
  return true;
}

bool WinHttpReceiveResponse(HINTERNET handle, void* reserved) {
  if (uint32_t e = Fault("WinHttpReceiveResponse")) return Fail(e);
  auto r = LookupHandle<Request>(handle, Kind::kRequest);
  if (!r) return false;
  if (reserved != nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(r->call_mu);
  if (r->closed) return Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (!r->sent || r->received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // A body cut short is an error unless the answer's headers are already in: with 10 bytes
  // declared and 4 written, the call goes on only when the server answered early.
  if (!r->headers_done && r->written < r->declared) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (uint32_t err = ReceiveHead(*r)) return Fail(err);
  // Opens the way for the header and body calls, which refuse until then. A failed ReceiveHead
  // returns before this line.
  r->received = true;
  return true;
}

bool WinHttpQueryHeaders(HINTERNET handle, uint32_t info_level, const char16_t* name, void* buffer,
                         uint32_t* buffer_length, uint32_t* index) {
  if (uint32_t e = Fault("WinHttpQueryHeaders")) return Fail(e);
  auto r = LookupHandle<Request>(handle, Kind::kRequest);
  if (!r) return false;
  if (buffer_length == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(r->call_mu);
  if (!r->received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // The low 16 bits are the level and the flag sits above them: 0x20000013 asks for level 19, the
  // status code, as a number. WINHTTP_QUERY_CUSTOM, 0xFFFF, just fits the mask.
  const bool number = (info_level & WINHTTP_QUERY_FLAG_NUMBER) != 0;
  const uint32_t level = info_level & 0xFFFF;
  std::string text;
  switch (level) {
    case WINHTTP_QUERY_STATUS_CODE:
      text = std::to_string(r->status);
      break;
    case WINHTTP_QUERY_RAW_HEADERS_CRLF:
      text = r->head;
      break;
    case WINHTTP_QUERY_CONTENT_LENGTH:
    case WINHTTP_QUERY_CUSTOM: {
      std::string wanted = level == WINHTTP_QUERY_CUSTOM ? Narrow(name) : std::string("Content-Length");
      if (wanted.empty()) return Fail(ERROR_INVALID_PARAMETER);
      std::vector<std::string> values = HeaderValues(r->head, wanted);
      // The index counts from 0 among headers of the same name. With two such headers, 0 and 1
      // find a value and 2 gives ERROR_WINHTTP_HEADER_NOT_FOUND.
      uint32_t i = index ? *index : 0;
      if (i >= values.size()) return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
      text = values[i];
      if (index) *index = i + 1;
      break;
    }
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  if (number) {
    if (level == WINHTTP_QUERY_RAW_HEADERS_CRLF) return Fail(ERROR_INVALID_PARAMETER);
    uint64_t v = 0;
    // A number has to fit 32 bits, so a Content-Length of 5000000000 fails here and can be had
    // only as text.
    if (!ParseDecimal(text, &v) || v > UINT32_MAX) return Fail(ERROR_INVALID_PARAMETER);
    if (buffer == nullptr || *buffer_length < sizeof(uint32_t)) {
      *buffer_length = sizeof(uint32_t);
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    uint32_t v32 = static_cast<uint32_t>(v);
    std::memcpy(buffer, &v32, sizeof v32);
    *buffer_length = sizeof v32;
    return true;
  }
  return TextAnswer(text, buffer, buffer_length);
}

bool WinHttpQueryDataAvailable(HINTERNET handle, uint32_t* available) {
  if (uint32_t e = Fault("WinHttpQueryDataAvailable")) return Fail(e);
  auto r = LookupHandle<Request>(handle, Kind::kRequest);
  if (!r) return false;
  std::lock_guard<std::mutex> lock(r->call_mu);
  if (available) *available = 0;
  if (r->closed) return Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (!r->received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (uint32_t err = WaitForBody(*r)) return Fail(err);
  // The unread count is a size_t and is capped, not cut: 4294967296 waiting bytes would otherwise
  // be reported as 0, which means the body has ended.
  if (available) *available = static_cast<uint32_t>(std::min<size_t>(r->Unread(), UINT32_MAX));
  return true;
}

bool WinHttpReadData(HINTERNET handle, void* buffer, uint32_t to_read, uint32_t* read) {
  if (uint32_t e = Fault("WinHttpReadData")) return Fail(e);
  auto r = LookupHandle<Request>(handle, Kind::kRequest);
  if (!r) return false;
  if (buffer == nullptr && to_read != 0) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(r->call_mu);
  if (read) *read = 0;
  if (r->closed) return Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (!r->received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // Asking for nothing returns without waiting, so 0 bytes read says nothing about the end of the
  // body in this case.
  if (to_read == 0) return true;
  if (uint32_t err = WaitForBody(*r)) return Fail(err);
  const size_t n = ReadBody(*r, buffer, to_read);
  // The count is no more than `to_read`, so it fits 32 bits. It may be less, and callers read on
  // until they get 0.
  if (read) *read = static_cast<uint32_t>(n);
  return true;
}

bool WinHttpCrackUrl(const char16_t* url, uint32_t length, uint32_t flags, URL_COMPONENTS* uc) {
  if (uint32_t e = Fault("WinHttpCrackUrl")) return Fail(e);
  if (url == nullptr || uc == nullptr || flags != 0 || uc->dwStructSize != sizeof(URL_COMPONENTS))
    return Fail(ERROR_INVALID_PARAMETER);
  if (uint32_t e = CrackUrl(url, length, uc)) return Fail(e);
  return true;
}

bool WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
  if (uint32_t e = Fault("WinHttpGetIEProxyConfigForCurrentUser")) return Fail(e);
  if (config == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *config = {};
  UserProxySettings settings;
  if (uint32_t e = ReadUserProxySettings(&settings)) return Fail(e);
  config->fAutoDetect = settings.auto_detect;
  // A null pointer from the lambda has two meanings, an unset text or no memory; `ok` tells them
  // apart.
  bool ok = true;
  auto out = [&ok](const std::u16string& s) -> char16_t* {
    if (s.empty()) return nullptr;
    char16_t* p = CopyOut(s);
    if (!p) ok = false;
    return p;
  };
  config->lpszAutoConfigUrl = out(settings.auto_config_url);
  config->lpszProxy = out(settings.proxy);
  config->lpszProxyBypass = out(settings.bypass);
  // All three copies are tried before this test, so some may have succeeded. Each is freed, null
  // ones included, and the structure is cleared so that the caller is left with no pointer to
  // freed memory.
  if (!ok) {
    GlobalFree(config->lpszAutoConfigUrl);
    GlobalFree(config->lpszProxy);
    GlobalFree(config->lpszProxyBypass);
    *config = {};
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  return true;
}

bool WinHttpGetProxyForUrl(HINTERNET session, const char16_t* url, WINHTTP_AUTOPROXY_OPTIONS* options,
                           WINHTTP_PROXY_INFO* info) {
  if (uint32_t e = Fault("WinHttpGetProxyForUrl")) return Fail(e);
  // The session is looked up only to reject a bad handle; nothing in it is used, and `info` is
  // never written.
  if (!LookupHandle<Session>(session, Kind::kSession)) return false;
  if (url == nullptr || options == nullptr || info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Running a downloaded script is never done; callers go direct.
  return Fail((options->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) ? ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT
                                                                : ERROR_WINHTTP_AUTODETECTION_FAILED);
}

void* GlobalFree(void* memory) {
  // std::free ignores null, which the clean-up in WinHttpGetIEProxyConfigForCurrentUser relies on.
  std::free(memory);
  return nullptr;
}

namespace testing {
void SetWinHttpFaultHook(WinHttpFaultHook hook) { Faults().Set(std::move(hook)); }
}  // namespace testing

}  // namespace win
