#include "platform/winhttp/Transfer.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/text/ascii.h"
#include "platform/winhttp/HttpText.h"
#include "platform/winhttp/ProxyList.h"

namespace win::internal {

using nimbrel::platform::ChooseProxy;
using nimbrel::platform::ParseDecimal;
using nimbrel::platform::TrimBlanks;
using nimbrel::text::EqualsIgnoreAsciiCase;

namespace {

using Clock = Request::Clock;

constexpr int kMaxRedirects = 10;
// Received body bytes buffered before the transfer is paused.
constexpr size_t kReceiveHighWater = 1 << 20;
constexpr std::chrono::milliseconds kQueueLook(10);

uint32_t MapCurlError(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_WINHTTP_TIMEOUT;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP_RETURNED_ERROR:
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_ABORTED_BY_CALLBACK:
      return ERROR_WINHTTP_OPERATION_CANCELLED;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_URL_MALFORMAT:
      return ERROR_WINHTTP_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    default:
      return ERROR_WINHTTP_INTERNAL_ERROR;
  }
}

size_t OnReadBody(char* buffer, size_t size, size_t count, void* user) {
  Request* r = static_cast<Request*>(user);
  if (r->pending_len == 0) {
    r->send_paused = true;
    return CURL_READFUNC_PAUSE;
  }
  size_t n = std::min(size * count, r->pending_len);
  std::memcpy(buffer, r->pending, n);
  r->pending += n;
  r->pending_len -= n;
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Request* r = static_cast<Request*>(user);
  size_t n = size * count;
  if (r->Unread() >= kReceiveHighWater) {
    r->recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (r->body_pos == r->body.size()) {
    r->body.clear();
    r->body_pos = 0;
  }
  r->body.append(data, n);
  r->moved += n;
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Request* r = static_cast<Request*>(user);
  size_t n = size * count;
  r->moved += n;
  if (r->headers_done) return n;  // trailers
  std::string_view line(data, n);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    r->block.assign(line);
    r->block_status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      uint32_t code = 0;
      size_t i = sp + 1;
      int digits = 0;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3) {
        code = code * 10 + static_cast<uint32_t>(line[i] - '0');
        ++i;
        ++digits;
      }
      if (digits == 3) r->block_status = code;
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (r->block_status >= 200) {
      r->block.append("\r\n");
      r->head.swap(r->block);
      r->status = r->block_status;
      r->headers_done = true;
    }
    r->block.clear();
    r->block_status = 0;
    return n;
  }
  // Normalise line ends to CRLF for the raw-headers query.
  std::string_view content = line;
  while (!content.empty() && (content.back() == '\r' || content.back() == '\n')) content.remove_suffix(1);
  r->block.append(content);
  r->block.append("\r\n");
  return n;
}

int OnSocketOpened(void* user, curl_socket_t socket, curlsocktype) {
  static_cast<Request*>(user)->sockets.push_back(socket);
  return CURL_SOCKOPT_OK;
}

int OnSocketClose(void* user, curl_socket_t socket) {
  Request* r = static_cast<Request*>(user);
  r->sockets.erase(std::remove(r->sockets.begin(), r->sockets.end(), socket), r->sockets.end());
  if (r->socket == socket) r->socket = CURL_SOCKET_BAD;
  return ::close(socket);
}

int OnPrereq(void* user, char*, char*, int, int) {
  Request* r = static_cast<Request*>(user);
  r->connected = true;
  // Connected: the attempts that lost are closed, and one socket is left.
  r->socket = r->sockets.size() == 1 ? r->sockets.front() : CURL_SOCKET_BAD;
  return CURL_PREREQFUNC_OK;
}

void CollectDone(Request& r) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(r.multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == r.easy) {
      r.finished = true;
      r.result = msg->data.result;
    }
  }
}

// Bytes the connection's socket still holds to send: not yet sent, or sent
// and not yet acknowledged by the peer. 0 when the socket is not known.
uint64_t QueuedToSend(const Request& r) {
  int queued = 0;
  if (r.socket == CURL_SOCKET_BAD || ioctl(r.socket, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<uint64_t>(queued);
}

// Brings `left` up to date: body bytes handed to the socket less what its
// send queue still holds, which also counts the head and the TLS framing, so
// it never overstates. On a slow link the queue holds what the peer has not
// taken yet; counting handed bytes alone would see a fast start and then a
// request that is sent long before the peer has it. Answers whether the whole
// request, body included, has left this machine.
bool RequestLeft(Request& r) {
  curl_off_t up = 0;
  if (r.easy) curl_easy_getinfo(r.easy, CURLINFO_SIZE_UPLOAD_T, &up);
  const uint64_t handed = up > 0 ? static_cast<uint64_t>(up) : 0;
  const uint64_t queued = QueuedToSend(r);
  if (handed > queued) r.left = std::max(r.left, handed - queued);
  return handed >= r.declared && queued == 0;
}

// A new rate window, from the bytes moved so far.
void RestartRateWindow(Request& r) {
  r.rate_waited = Clock::duration::zero();
  r.rate_mark = r.moved + r.left;
}

// False when a whole window of waiting moved fewer bytes than the minimum
// rate asks; otherwise `*wait_ms` is shortened to the window's end.
bool KeepsMinimumRate(Request& r, int* wait_ms) {
  if (r.min_rate == 0 || r.rate_window_ms == 0) return true;
  const std::chrono::milliseconds window(r.rate_window_ms);
  if (r.rate_waited >= window) {
    const uint64_t wanted = uint64_t{r.min_rate} * r.rate_window_ms / 1000;
    if (r.moved + r.left - r.rate_mark < wanted) return false;
    RestartRateWindow(r);
  }
  const auto rest = std::chrono::ceil<std::chrono::milliseconds>(window - r.rate_waited).count();
  *wait_ms = static_cast<int>(std::min<int64_t>(*wait_ms, rest));
  return true;
}

void Unpause(Request& r, bool send) {
  if (send)
    r.send_paused = false;
  else
    r.recv_paused = false;
  int bits = (r.send_paused ? CURLPAUSE_SEND : 0) | (r.recv_paused ? CURLPAUSE_RECV : 0);
  curl_easy_pause(r.easy, bits);
}

// What bounds a wait besides its idle limit.
enum class Bound {
  kNone,  // connecting: libcurl keeps the connect limit
  kBody,  // a body moves: the minimum rate
  kHead,  // the minimum rate until the request has left, then the head deadline
};

// Runs the transfer until `done` holds, it ends, or the handle is closed.
// `idle_ms` > 0 fails the wait with a time-out after that long without a
// byte moving; `bound` adds its own time-outs. Answers 0 or an error.
// While a body streams out, its send queue is looked at no more often than
// every kQueueLook (a system call each time), and always before a limit can
// fail, so every failure is decided on the queue as it is.
template <class Done>
uint32_t Drive(Request& r, Done done, int idle_ms, Bound bound) {
  Clock::time_point last = Clock::now(), tick = last;
  if (bound == Bound::kHead) RequestLeft(r);
  uint64_t last_moved = r.moved + r.left;
  for (;;) {
    if (r.closed.load(std::memory_order_acquire)) return ERROR_WINHTTP_OPERATION_CANCELLED;
    int running = 0;
    if (curl_multi_perform(r.multi, &running) != CURLM_OK) return ERROR_WINHTTP_INTERNAL_ERROR;
    CollectDone(r);
    const Clock::time_point now = Clock::now();
    // Waiting counts towards the rate window while a body moves, the wait
    // that brought what `done` asks for included.
    if (bound == Bound::kBody || (bound == Bound::kHead && !r.head_due)) r.rate_waited += now - tick;
    tick = now;
    if (done() || r.finished) return 0;
    if (r.closed.load(std::memory_order_acquire)) return ERROR_WINHTTP_OPERATION_CANCELLED;
    const bool at_a_limit =
        (idle_ms > 0 && now - last >= std::chrono::milliseconds(idle_ms)) ||
        (bound == Bound::kBody && r.min_rate > 0 && r.rate_window_ms > 0 &&
         r.rate_waited >= std::chrono::milliseconds(r.rate_window_ms));
    bool request_left = false;
    if (bound == Bound::kHead || at_a_limit || now - r.queue_looked >= kQueueLook) {
      request_left = RequestLeft(r);
      r.queue_looked = now;
    }
    const uint64_t m = r.moved + r.left;
    if (m != last_moved) {
      last_moved = m;
      last = now;
    }
    int wait_ms = 1000;
    // False once `limit_ms` has passed since `since`; else the wait ends by then.
    auto within = [&](Clock::time_point since, int limit_ms) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
      if (spent >= limit_ms) return false;
      wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, limit_ms - spent));
      return true;
    };
    if (idle_ms > 0 && !within(last, idle_ms)) return ERROR_WINHTTP_TIMEOUT;
    if (bound == Bound::kHead && !r.head_due && request_left) {
      r.head_due = true;
      r.head_since = now;
    }
    if (bound == Bound::kHead && r.head_due) {
      // However the head trickles in, it is due within the receive limit.
      if (r.receive_ms > 0 && !within(r.head_since, r.receive_ms)) return ERROR_WINHTTP_TIMEOUT;
    } else if (bound != Bound::kNone) {
      if (!KeepsMinimumRate(r, &wait_ms)) return ERROR_WINHTTP_TIMEOUT;
      // The send queue drains without waking libcurl: look again soon.
      if (bound == Bound::kHead) wait_ms = std::min(wait_ms, 200);
    }
    curl_multi_poll(r.multi, nullptr, 0, wait_ms, nullptr);
  }
}

long CurlTlsRange(uint32_t flags) {
  struct Step {
    uint32_t flag;
    long min;
    long max;
  };
  static const Step steps[] = {
      {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1, CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_0},
      {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1, CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_MAX_TLSv1_1},
      {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2, CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2},
      {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3, CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3},
  };
  long min = -1, max = -1;
  for (const Step& s : steps) {
    if (flags & s.flag) {
      if (min < 0) min = s.min;
      max = s.max;
    }
  }
  return min < 0 ? -1 : (min | max);
}

std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

void RemoveHeaders(std::vector<Header>* headers, std::string_view name) {
  headers->erase(std::remove_if(headers->begin(), headers->end(),
                                [&](const Header& h) { return EqualsIgnoreAsciiCase(h.name, name); }),
                 headers->end());
}

}  // namespace

// Builds and starts a transfer for the request's current target.
uint32_t StartTransfer(Request& r) {
  r.EndTransfer();
  r.sockets.clear();
  r.socket = CURL_SOCKET_BAD;
  r.connected = r.finished = r.headers_done = r.send_paused = r.recv_paused = false;
  r.result = CURLE_OK;
  r.left = 0;
  r.head_due = false;
  RestartRateWindow(r);
  r.block.clear();
  r.head.clear();
  r.block_status = r.status = 0;
  r.body.clear();
  r.body_pos = 0;

  CURL* easy = curl_easy_init();
  if (!easy) return ERROR_NOT_ENOUGH_MEMORY;
  r.easy = easy;

  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
    return next != nullptr;
  };
  bool ok = true;
  if (!FindHeader(r.headers, "Host"))
    ok &= add("Host: " + UrlHost(r.host) + (r.port == 443 ? std::string() : ":" + std::to_string(r.port)));
  if (!r.agent.empty() && !FindHeader(r.headers, "User-Agent")) ok &= add("User-Agent: " + r.agent);
  for (const Header& h : r.headers) ok &= add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  // As WinHTTP does, a request that may carry a body always says how long it
  // is, 0 included: without it a server must wait for a body that never comes.
  const bool may_have_body = r.verb != "GET" && r.verb != "HEAD";
  if ((r.declared > 0 || may_have_body) && !FindHeader(r.headers, "Content-Length"))
    ok &= add("Content-Length: " + std::to_string(r.declared));
  // Headers libcurl would add on its own are removed.
  if (!FindHeader(r.headers, "Accept")) ok &= add("Accept:");
  if (!FindHeader(r.headers, "Expect")) ok &= add("Expect:");
  if (!FindHeader(r.headers, "Transfer-Encoding")) ok &= add("Transfer-Encoding:");
  r.header_list = list;
  if (!ok) return ERROR_NOT_ENOUGH_MEMORY;

  const std::string url = "https://" + UrlHost(r.host) + ":" + std::to_string(r.port) + "/";
  std::string proxy;
  if (r.named_proxy) proxy = ChooseProxy(r.proxy_list, r.bypass_list, r.host, r.port);
  long tls = CurlTlsRange(r.secure_protocols);
  const char* ca = std::getenv("CURL_CA_BUNDLE");
  long connect_ms = std::max(r.resolve_ms, r.connect_ms);
  if (r.resolve_ms > 0 && r.connect_ms <= 0) connect_ms = r.resolve_ms;

  CURLcode c = CURLE_OK;
  auto set = [&c](CURLcode rc) {
    if (c == CURLE_OK) c = rc;
  };
  set(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, r.target.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.verb.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  set(curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  if (tls >= 0) set(curl_easy_setopt(easy, CURLOPT_SSLVERSION, tls));
  r.tls = TlsShare::Current();
  if (r.tls)
    set(r.tls->Apply(easy));
  else if (ca && *ca)
    set(curl_easy_setopt(easy, CURLOPT_CAINFO, ca));
  set(curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str()));
  if (!proxy.empty()) {
    set(curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L));
    set(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  }
  if (connect_ms > 0) set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms));
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, r.header_list));
  if (r.declared > 0) {
    set(curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L));
    set(curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.declared)));
    set(curl_easy_setopt(easy, CURLOPT_READFUNCTION, &OnReadBody));
    set(curl_easy_setopt(easy, CURLOPT_READDATA, &r));
  } else if (r.verb == "HEAD") {
    set(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
  }
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &r));
  set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader));
  set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &r));
  set(curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &OnPrereq));
  set(curl_easy_setopt(easy, CURLOPT_PREREQDATA, &r));
  set(curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &OnSocketOpened));
  set(curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &r));
  set(curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &OnSocketClose));
  set(curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &r));
  if (c != CURLE_OK) return c == CURLE_OUT_OF_MEMORY ? ERROR_NOT_ENOUGH_MEMORY : ERROR_WINHTTP_INTERNAL_ERROR;
  if (curl_multi_add_handle(r.multi, easy) != CURLM_OK) return ERROR_WINHTTP_INTERNAL_ERROR;

  uint32_t err = Drive(r, [&r] { return r.connected; }, 0, Bound::kNone);
  if (err) return err;
  if (r.finished && r.result != CURLE_OK) {
    long proxy_code = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &proxy_code);
    if (!proxy.empty() && proxy_code >= 300 && proxy_code <= 599) {
      // The proxy answered the tunnel request itself: that is the response.
      r.proxy_refused = true;
      r.status = static_cast<uint32_t>(proxy_code);
      r.head = "HTTP/1.1 " + std::to_string(proxy_code) + " Proxy Refused\r\n\r\n";
      r.headers_done = true;
      return 0;
    }
    return MapCurlError(r.result);
  }
  return 0;
}

namespace {

// The error the finished transfer ended with; 0 when it ended well.
uint32_t TransferError(const Request& r) { return r.result == CURLE_OK ? 0 : MapCurlError(r.result); }

// Follows the final answer's redirect when the policy allows it. Answers 0
// when there is nothing (more) to follow and the answer stands.
uint32_t FollowRedirect(Request& r, bool* followed) {
  *followed = false;
  const uint32_t s = r.status;
  if (r.redirect_policy == WINHTTP_OPTION_REDIRECT_POLICY_NEVER || r.proxy_refused) return 0;
  if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return 0;
  std::string location;
  {
    std::string_view head = r.head;
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
      size_t end = head.find("\r\n", pos + 2);
      std::string_view line = head.substr(pos + 2, end - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && EqualsIgnoreAsciiCase(line.substr(0, colon), "Location")) {
        location = std::string(TrimBlanks(line.substr(colon + 1)));
        break;
      }
      pos = end;
    }
  }
  if (location.empty()) return 0;

  CURLU* u = curl_url();
  if (!u) return ERROR_NOT_ENOUGH_MEMORY;
  std::unique_ptr<CURLU, void (*)(CURLU*)> guard(u, curl_url_cleanup);
  const std::string base = "https://" + UrlHost(r.host) + ":" + std::to_string(r.port) + r.target;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) return 0;
  if (curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) return 0;
  auto part = [u](CURLUPart what, unsigned flags = 0) {
    char* p = nullptr;
    std::string out;
    if (curl_url_get(u, what, &p, flags) == CURLUE_OK && p) out = p;
    curl_free(p);
    return out;
  };
  // Only https goes on; a redirect to http (or anything else) is the answer.
  if (!EqualsIgnoreAsciiCase(part(CURLUPART_SCHEME), "https")) return 0;
  std::string host = part(CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  uint64_t port = 0;
  if (host.empty() || !ParseDecimal(part(CURLUPART_PORT, CURLU_DEFAULT_PORT), &port) || port == 0 || port > 65535)
    return 0;
  std::string target = part(CURLUPART_PATH);
  std::string query = part(CURLUPART_QUERY);
  if (target.empty()) target = "/";
  if (!query.empty()) target += "?" + query;

  if (++r.redirects > kMaxRedirects) return ERROR_WINHTTP_REDIRECT_FAILED;
  if (s == 307 || s == 308) {
    // The body went out in pieces and cannot be sent again.
    if (r.declared > 0) return ERROR_WINHTTP_RESEND_REQUEST;
  } else {
    if (r.verb != "HEAD") r.verb = "GET";
    r.declared = 0;
    RemoveHeaders(&r.headers, "Content-Length");
  }
  const bool same_origin = EqualsIgnoreAsciiCase(host, r.host) && port == r.port;
  if (!same_origin) {
    // Credentials never follow a redirect to another server.
    RemoveHeaders(&r.headers, "Authorization");
    RemoveHeaders(&r.headers, "Host");
  }
  r.host = host;
  r.port = static_cast<uint16_t>(port);
  r.target = target;
  *followed = true;
  return StartTransfer(r);
}

}  // namespace

const Header* FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers)
    if (EqualsIgnoreAsciiCase(h.name, name)) return &h;
  return nullptr;
}

bool KnownSecureProtocols(uint32_t flags) { return CurlTlsRange(flags) >= 0; }

void InitTransfers() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::shared_ptr<Request> Request::Make() {
  CURLM* multi = curl_multi_init();
  if (!multi) return nullptr;
  std::shared_ptr<Request> r(new Request);
  r->multi = multi;
  return r;
}

Request::~Request() {
  EndTransfer();
  if (multi) curl_multi_cleanup(multi);
}

void Request::EndTransfer() {
  if (easy) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    easy = nullptr;
  }
  tls.reset();
  if (header_list) {
    curl_slist_free_all(header_list);
    header_list = nullptr;
  }
}

void Request::Close() {
  closed.store(true, std::memory_order_release);
  curl_multi_wakeup(multi);
}

uint32_t SendBody(Request& r, const void* data, uint32_t bytes) {
  if (r.finished && r.result != CURLE_OK && !r.proxy_refused) return TransferError(r);
  if (r.finished || r.proxy_refused) return 0;
  r.pending = static_cast<const char*>(data);
  r.pending_len = bytes;
  if (r.send_paused) Unpause(r, true);
  uint32_t err =
      Drive(r, [&r] { return r.pending_len == 0 || (r.headers_done && r.recv_paused); }, r.send_ms, Bound::kBody);
  r.pending = nullptr;
  r.pending_len = 0;
  if (err) return err;
  if (r.finished && r.result != CURLE_OK) return TransferError(r);
  return 0;
}

uint32_t ReceiveHead(Request& r) {
  for (;;) {
    if (!r.headers_done) {
      uint32_t err = Drive(r, [&r] { return r.headers_done; }, r.receive_ms, Bound::kHead);
      if (err) return err;
      if (!r.headers_done) {
        uint32_t e = TransferError(r);
        return e ? e : ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
      }
    }
    bool followed = false;
    uint32_t err = FollowRedirect(r, &followed);
    if (err) return err;
    if (!followed) break;
  }
  RestartRateWindow(r);  // the response body's own
  return 0;
}

uint32_t WaitForBody(Request& r) {
  if (r.Unread() > 0 || r.proxy_refused) return 0;
  if (r.finished) return TransferError(r);
  if (r.recv_paused) Unpause(r, false);
  uint32_t err = Drive(r, [&r] { return r.Unread() > 0; }, r.receive_ms, Bound::kBody);
  if (r.Unread() > 0) return 0;
  if (err) return err;
  return TransferError(r);
}

size_t ReadBody(Request& r, void* buffer, size_t n) {
  n = std::min(n, r.Unread());
  std::memcpy(buffer, r.body.data() + r.body_pos, n);
  r.body_pos += n;
  if (r.body_pos == r.body.size()) {
    r.body.clear();
    r.body_pos = 0;
  } else if (r.body_pos >= kReceiveHighWater / 2) {
    r.body.erase(0, r.body_pos);
    r.body_pos = 0;
  }
  return n;
}

}  // namespace win::internal
