#include "platform/winhttp/winhttp.h"

#include <curl/curl.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/text/utf.h"

namespace win {

static_assert(sizeof(URL_COMPONENTS) == 104, "URL_COMPONENTS must keep the Windows x64 layout");

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// Received body bytes buffered before the transfer is paused.
constexpr size_t kReceiveHighWater = 1 << 20;

// ---------------------------------------------------------------- helpers

bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
testing::WinHttpFaultHook& Hook() {
  static testing::WinHttpFaultHook hook;
  return hook;
}
std::atomic<bool> g_has_hook{false};

// The error a test asked for, or 0.
uint32_t Fault(std::string_view call) {
  if (!g_has_hook.load(std::memory_order_acquire)) return 0;
  testing::WinHttpFaultHook hook;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    hook = Hook();
  }
  return hook ? hook(call) : 0;
}

// Blocks SIGPIPE on this thread for the length of a call and swallows one
// that the call raised, so the process's dispositions stay untouched.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        timespec zero{0, 0};
        sigtimedwait(&set, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::u16string_view View(const char16_t* s) {
  return s ? std::u16string_view(s) : std::u16string_view();
}

std::string Narrow(const char16_t* s) { return nimbrel::text::Utf16ToUtf8(View(s)); }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

bool HasBlankOrControl(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

// Digits only, no overflow.
bool ParseDecimal(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// '*' matches any run; everything else compares without ASCII case.
bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && AsciiLower(pattern[p]) == AsciiLower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string_view> SplitList(std::string_view list) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ';' || list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
    size_t start = i;
    while (i < list.size() && !(list[i] == ';' || list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
    if (i > start) out.push_back(list.substr(start, i - start));
  }
  return out;
}

void StripPrefixNoCase(std::string_view* s, std::string_view prefix) {
  if (s->size() >= prefix.size() && EqualsNoCase(s->substr(0, prefix.size()), prefix)) s->remove_prefix(prefix.size());
}

// The proxy of a WinHTTP list that serves https, as a curl proxy URL, or "".
std::string ProxyForHttps(std::string_view list) {
  for (std::string_view entry : SplitList(list)) {
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos) {
      if (!EqualsNoCase(entry.substr(0, eq), "https")) continue;
      entry.remove_prefix(eq + 1);
    }
    StripPrefixNoCase(&entry, "http://");
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (entry.empty() || HasBlankOrControl(entry)) continue;
    std::string url = "http://";
    url.append(entry);
    // A port after the host (or after a bracketed v6 address) is kept.
    size_t colon = entry.rfind(':');
    size_t bracket = entry.rfind(']');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) url += ":80";
    return url;
  }
  return std::string();
}

bool Bypassed(std::string_view bypass, const std::string& host, uint16_t port) {
  const std::string with_port = host + ":" + std::to_string(port);
  for (std::string_view entry : SplitList(bypass)) {
    if (EqualsNoCase(entry, "<local>")) {
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    StripPrefixNoCase(&entry, "https://");
    StripPrefixNoCase(&entry, "http://");
    if (GlobMatch(entry, host) || GlobMatch(entry, with_port)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- handles

enum class Kind { kSession, kConnect, kRequest };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  const Kind kind;
};

struct Session : Object {
  Session() : Object(Kind::kSession) {}
  std::string agent;
  bool named_proxy = false;
  std::string proxy_list;
  std::string bypass_list;
  std::atomic<uint32_t> secure_protocols{WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3};
  std::atomic<uint32_t> redirect_policy{WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP};
};

struct Connect : Object {
  Connect() : Object(Kind::kConnect) {}
  std::shared_ptr<Session> session;
  std::string host;  // UTF-8, v6 addresses without brackets
  uint16_t port = 0;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request : Object {
  Request() : Object(Kind::kRequest) {}
  ~Request() override {
    SigpipeGuard guard;
    EndTransfer();
    if (multi) curl_multi_cleanup(multi);
  }

  void EndTransfer() {
    if (easy) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (header_list) {
      curl_slist_free_all(header_list);
      header_list = nullptr;
    }
  }

  // Fixed at open.
  std::shared_ptr<Connect> connect;
  std::string agent;
  bool named_proxy = false;
  std::string proxy_list;
  std::string bypass_list;
  uint32_t secure_protocols = 0;
  uint32_t redirect_policy = 0;

  // Where the request goes; redirects change these.
  std::string verb;
  std::string host;
  uint16_t port = 443;
  std::string target;
  std::vector<Header> headers;

  int resolve_ms = 0;
  int connect_ms = 60000;
  int send_ms = 30000;
  int receive_ms = 30000;
  uint32_t min_rate = 1024;  // body bytes per second; 0: no minimum
  uint32_t rate_window_ms = 60000;

  std::mutex call_mu;  // one call at a time on this handle
  std::atomic<bool> closed{false};
  CURLM* multi = nullptr;  // lives as long as the request, so close can wake it

  // The transfer in progress.
  CURL* easy = nullptr;
  std::vector<curl_socket_t> sockets;     // open for it, winner and losers
  curl_socket_t socket = CURL_SOCKET_BAD;  // the one it sends on, once known
  curl_slist* header_list = nullptr;
  bool sent = false;
  bool received = false;
  uint64_t declared = 0;
  uint64_t written = 0;
  bool body_written = false;
  const char* pending = nullptr;
  size_t pending_len = 0;
  bool send_paused = false;
  bool recv_paused = false;
  bool connected = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  bool proxy_refused = false;
  uint64_t moved = 0;  // bytes received, head and body
  uint64_t left = 0;   // request body bytes that have left this machine
  int redirects = 0;

  // Deadlines of the transfer in progress: the waiting spent and the bytes
  // moved when the current rate window began, and from when the head is due.
  Clock::duration rate_waited{};
  uint64_t rate_mark = 0;
  bool head_due = false;
  Clock::time_point head_since;

  // Response.
  std::string block;  // header block being received
  uint32_t block_status = 0;
  std::string head;  // final header block
  uint32_t status = 0;
  bool headers_done = false;
  std::string body;
  size_t body_pos = 0;

  size_t Unread() const { return body.size() - body_pos; }
};

std::mutex& TableMutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<uintptr_t, std::shared_ptr<Object>>& Table() {
  static std::unordered_map<uintptr_t, std::shared_ptr<Object>> t;
  return t;
}
uintptr_t g_next_handle = 0x10;

HINTERNET Insert(std::shared_ptr<Object> object) {
  std::lock_guard<std::mutex> lock(TableMutex());
  uintptr_t id = (g_next_handle += 0x10);
  Table().emplace(id, std::move(object));
  return reinterpret_cast<HINTERNET>(id);
}

template <class T>
std::shared_ptr<T> Lookup(HINTERNET handle, Kind kind) {
  std::shared_ptr<Object> object;
  {
    std::lock_guard<std::mutex> lock(TableMutex());
    auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
    if (it != Table().end()) object = it->second;
  }
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (object->kind != kind) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(object);
}

// ---------------------------------------------------------------- transfer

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
template <class Done>
uint32_t Drive(Request& r, Done done, int idle_ms, Bound bound) {
  Clock::time_point last = Clock::now(), tick = last;
  RequestLeft(r);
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
    const bool request_left = RequestLeft(r);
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

const Header* FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers)
    if (EqualsNoCase(h.name, name)) return &h;
  return nullptr;
}

void RemoveHeaders(std::vector<Header>* headers, std::string_view name) {
  headers->erase(std::remove_if(headers->begin(), headers->end(),
                                [&](const Header& h) { return EqualsNoCase(h.name, name); }),
                 headers->end());
}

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
  if (r.named_proxy && !Bypassed(r.bypass_list, r.host, r.port)) proxy = ProxyForHttps(r.proxy_list);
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
  if (ca && *ca) set(curl_easy_setopt(easy, CURLOPT_CAINFO, ca));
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
      if (colon != std::string_view::npos && EqualsNoCase(line.substr(0, colon), "Location")) {
        location = std::string(Trim(line.substr(colon + 1)));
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
  if (!EqualsNoCase(part(CURLUPART_SCHEME), "https")) return 0;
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
  const bool same_origin = EqualsNoCase(host, r.host) && port == r.port;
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
  size_t first = rest.find("\r\n");
  if (first == std::string_view::npos) return out;
  rest.remove_prefix(first + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsNoCase(Trim(line.substr(0, colon)), name))
      out.emplace_back(Trim(line.substr(colon + 1)));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- calls

HINTERNET WinHttpOpen(const char16_t* agent, uint32_t access_type, const char16_t* proxy,
                      const char16_t* bypass, uint32_t flags) {
  if (uint32_t e = Fault("WinHttpOpen")) return SetLastError(e), nullptr;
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
    if (session->proxy_list.empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  GlobalInitOnce();
  return Insert(std::move(session));
}

bool WinHttpCloseHandle(HINTERNET handle) {
  if (uint32_t e = Fault("WinHttpCloseHandle")) return Fail(e);
  SigpipeGuard guard;
  std::shared_ptr<Object> object;
  {
    std::lock_guard<std::mutex> lock(TableMutex());
    auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
    if (it == Table().end()) return Fail(ERROR_INVALID_HANDLE);
    object = std::move(it->second);
    Table().erase(it);
  }
  if (object->kind == Kind::kRequest) {
    auto* r = static_cast<Request*>(object.get());
    r->closed.store(true, std::memory_order_release);
    curl_multi_wakeup(r->multi);
  }
  // The object dies here or when a call still running on it returns.
  return true;
}

bool WinHttpSetOption(HINTERNET handle, uint32_t option, const void* buffer, uint32_t length) {
  if (uint32_t e = Fault("WinHttpSetOption")) return Fail(e);
  auto session = Lookup<Session>(handle, Kind::kSession);
  if (!session) return false;
  if (option != WINHTTP_OPTION_SECURE_PROTOCOLS && option != WINHTTP_OPTION_REDIRECT_POLICY)
    return Fail(ERROR_WINHTTP_INVALID_OPTION);
  if (buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (length < sizeof(uint32_t)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  uint32_t value;
  std::memcpy(&value, buffer, sizeof value);
  if (option == WINHTTP_OPTION_SECURE_PROTOCOLS) {
    if (CurlTlsRange(value) < 0) return Fail(ERROR_INVALID_PARAMETER);
    session->secure_protocols.store(value);
  } else {
    if (value > WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS) return Fail(ERROR_INVALID_PARAMETER);
    session->redirect_policy.store(value);
  }
  return true;
}

HINTERNET WinHttpConnect(HINTERNET session_handle, const char16_t* server, INTERNET_PORT port, uint32_t reserved) {
  if (uint32_t e = Fault("WinHttpConnect")) return SetLastError(e), nullptr;
  auto session = Lookup<Session>(session_handle, Kind::kSession);
  if (!session) return nullptr;
  if (reserved != 0) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  std::string host = Narrow(server);
  if (host.empty() || HasBlankOrControl(host) || host.find_first_of("/?#@[]") != std::string::npos) {
    SetLastError(ERROR_WINHTTP_INVALID_URL);
    return nullptr;
  }
  auto connect = std::make_shared<Connect>();
  connect->session = std::move(session);
  connect->host = std::move(host);
  connect->port = port;
  return Insert(std::move(connect));
}

HINTERNET WinHttpOpenRequest(HINTERNET connect_handle, const char16_t* verb, const char16_t* object,
                             const char16_t* version, const char16_t* referrer,
                             const char16_t** accept_types, uint32_t flags) {
  if (uint32_t e = Fault("WinHttpOpenRequest")) return SetLastError(e), nullptr;
  auto connect = Lookup<Connect>(connect_handle, Kind::kConnect);
  if (!connect) return nullptr;
  if (version != nullptr || referrer != nullptr || accept_types != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!(flags & WINHTTP_FLAG_SECURE)) {
    SetLastError(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    return nullptr;
  }
  std::string v = verb && *verb ? Narrow(verb) : std::string("GET");
  std::string target = Narrow(object);
  if (target.empty()) target = "/";
  if (target[0] != '/' && target != "*") target.insert(target.begin(), '/');
  if (HasBlankOrControl(v) || HasBlankOrControl(target)) {
    SetLastError(ERROR_WINHTTP_INVALID_HEADER);
    return nullptr;
  }
  CURLM* multi = curl_multi_init();
  if (!multi) return SetLastError(ERROR_NOT_ENOUGH_MEMORY), nullptr;
  auto r = std::make_shared<Request>();
  r->multi = multi;
  const Session& s = *connect->session;
  r->agent = s.agent;
  r->named_proxy = s.named_proxy;
  r->proxy_list = s.proxy_list;
  r->bypass_list = s.bypass_list;
  r->secure_protocols = s.secure_protocols.load();
  r->redirect_policy = s.redirect_policy.load();
  r->verb = std::move(v);
  r->host = connect->host;
  r->port = connect->port == INTERNET_DEFAULT_PORT ? INTERNET_DEFAULT_HTTPS_PORT : connect->port;
  r->target = std::move(target);
  r->connect = std::move(connect);
  return Insert(std::move(r));
}

bool WinHttpSetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive) {
  if (uint32_t e = Fault("WinHttpSetTimeouts")) return Fail(e);
  auto r = Lookup<Request>(handle, Kind::kRequest);
  if (!r) return false;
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
  auto r = Lookup<Request>(handle, Kind::kRequest);
  if (!r) return false;
  std::lock_guard<std::mutex> lock(r->call_mu);
  r->min_rate = bytes_per_second;
  r->rate_window_ms = window_ms;
  return true;
}

bool WinHttpAddRequestHeaders(HINTERNET handle, const char16_t* headers, uint32_t length, uint32_t modifiers) {
  if (uint32_t e = Fault("WinHttpAddRequestHeaders")) return Fail(e);
  auto r = Lookup<Request>(handle, Kind::kRequest);
  if (!r) return false;
  if (headers == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string_view wide = length == 0xFFFFFFFFu ? std::u16string_view(headers)
                                                   : std::u16string_view(headers, length);
  const std::string text = nimbrel::text::Utf16ToUtf8(wide);
  std::vector<Header> parsed;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    if (line.empty()) continue;
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      return Fail(ERROR_WINHTTP_INVALID_HEADER);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(ERROR_WINHTTP_INVALID_HEADER);
    std::string_view name = line.substr(0, colon);
    if (HasBlankOrControl(name)) return Fail(ERROR_WINHTTP_INVALID_HEADER);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return Fail(ERROR_WINHTTP_INVALID_HEADER);
    parsed.push_back({std::string(name), std::string(value)});
  }
  std::lock_guard<std::mutex> lock(r->call_mu);
  if (r->sent) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  for (Header& h : parsed) {
    if (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) {
      auto it = std::find_if(r->headers.begin(), r->headers.end(),
                             [&](const Header& x) { return EqualsNoCase(x.name, h.name); });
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
  auto r = Lookup<Request>(handle, Kind::kRequest);
  if (!r) return false;
  if ((headers != nullptr && headers_length != 0) || optional != nullptr || optional_length != 0)
    return Fail(ERROR_INVALID_PARAMETER);
  SigpipeGuard guard;
  std::lock_guard<std::mutex> lock(r->call_mu);
  if (r->closed) return Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (r->sent) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  uint64_t declared = total_length;
  if (const Header* cl = FindHeader(r->headers, "Content-Length")) {
    uint64_t v = 0;
    if (!ParseDecimal(Trim(cl->value), &v)) return Fail(ERROR_WINHTTP_INVALID_HEADER);
    if (total_length != 0 && v != total_length) return Fail(ERROR_INVALID_PARAMETER);
    declared = v;
  }
  r->declared = declared;
  uint32_t err = StartTransfer(*r);
  if (err) return Fail(err);
  r->sent = true;
  return true;
}

bool WinHttpWriteData(HINTERNET handle, const void* buffer, uint32_t bytes, uint32_t* written) {
  if (uint32_t e = Fault("WinHttpWriteData")) return Fail(e);
  auto r = Lookup<Request>(handle, Kind::kRequest);
  if (!r) return false;
  if (buffer == nullptr && bytes != 0) return Fail(ERROR_INVALID_PARAMETER);
  SigpipeGuard guard;
  std::lock_guard<std::mutex> lock(r->call_mu);
  if (written) *written = 0;
  if (r->closed) return Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (!r->sent || r->received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (bytes > r->declared - r->written) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (bytes == 0) return true;
  r->body_written = true;
  if (r->finished && r->result != CURLE_OK && !r->proxy_refused) return Fail(TransferError(*r));
  if (!r->finished && !r->proxy_refused) {
    r->pending = static_cast<const char*>(buffer);
    r->pending_len = bytes;
    if (r->send_paused) Unpause(*r, true);
    Request& req = *r;
    uint32_t err =
        Drive(req, [&req] { return req.pending_len == 0 || (req.headers_done && req.recv_paused); }, req.send_ms,
              Bound::kBody);
    r->pending = nullptr;
    r->pending_len = 0;
    if (err) return Fail(err);
    if (r->finished && r->result != CURLE_OK) return Fail(TransferError(*r));
  }
  // Bytes the server no longer takes (it has answered) count as written.
  r->written += bytes;
  if (written) *written = bytes;
  return true;
}

bool WinHttpReceiveResponse(HINTERNET handle, void* reserved) {
  if (uint32_t e = Fault("WinHttpReceiveResponse")) return Fail(e);
  auto r = Lookup<Request>(handle, Kind::kRequest);
  if (!r) return false;
  if (reserved != nullptr) return Fail(ERROR_INVALID_PARAMETER);
  SigpipeGuard guard;
  std::lock_guard<std::mutex> lock(r->call_mu);
  if (r->closed) return Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (!r->sent || r->received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (!r->headers_done && r->written < r->declared) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  Request& req = *r;
  for (;;) {
    if (!req.headers_done) {
      uint32_t err = Drive(req, [&req] { return req.headers_done; }, req.receive_ms, Bound::kHead);
      if (err) return Fail(err);
      if (!req.headers_done) {
        uint32_t e = TransferError(req);
        return Fail(e ? e : ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
      }
    }
    bool followed = false;
    uint32_t err = FollowRedirect(req, &followed);
    if (err) return Fail(err);
    if (!followed) break;
  }
  req.received = true;
  RestartRateWindow(req);  // the response body's own
  return true;
}

bool WinHttpQueryHeaders(HINTERNET handle, uint32_t info_level, const char16_t* name, void* buffer,
                         uint32_t* buffer_length, uint32_t* index) {
  if (uint32_t e = Fault("WinHttpQueryHeaders")) return Fail(e);
  auto r = Lookup<Request>(handle, Kind::kRequest);
  if (!r) return false;
  if (buffer_length == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(r->call_mu);
  if (!r->received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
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

namespace {

// Waits for body bytes for QueryDataAvailable and ReadData.
bool WaitForBody(Request& r) {
  if (r.Unread() > 0 || r.proxy_refused) return true;
  if (r.finished) {
    if (uint32_t e = TransferError(r)) return Fail(e);
    return true;
  }
  if (r.recv_paused) Unpause(r, false);
  uint32_t err = Drive(r, [&r] { return r.Unread() > 0; }, r.receive_ms, Bound::kBody);
  if (r.Unread() > 0) return true;
  if (err) return Fail(err);
  if (uint32_t e = TransferError(r)) return Fail(e);
  return true;
}

}  // namespace

bool WinHttpQueryDataAvailable(HINTERNET handle, uint32_t* available) {
  if (uint32_t e = Fault("WinHttpQueryDataAvailable")) return Fail(e);
  auto r = Lookup<Request>(handle, Kind::kRequest);
  if (!r) return false;
  SigpipeGuard guard;
  std::lock_guard<std::mutex> lock(r->call_mu);
  if (available) *available = 0;
  if (r->closed) return Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (!r->received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (!WaitForBody(*r)) return false;
  if (available) *available = static_cast<uint32_t>(std::min<size_t>(r->Unread(), UINT32_MAX));
  return true;
}

bool WinHttpReadData(HINTERNET handle, void* buffer, uint32_t to_read, uint32_t* read) {
  if (uint32_t e = Fault("WinHttpReadData")) return Fail(e);
  auto r = Lookup<Request>(handle, Kind::kRequest);
  if (!r) return false;
  if (buffer == nullptr && to_read != 0) return Fail(ERROR_INVALID_PARAMETER);
  SigpipeGuard guard;
  std::lock_guard<std::mutex> lock(r->call_mu);
  if (read) *read = 0;
  if (r->closed) return Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (!r->received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (to_read == 0) return true;
  if (!WaitForBody(*r)) return false;
  size_t n = std::min<size_t>(to_read, r->Unread());
  std::memcpy(buffer, r->body.data() + r->body_pos, n);
  r->body_pos += n;
  if (r->body_pos == r->body.size()) {
    r->body.clear();
    r->body_pos = 0;
  } else if (r->body_pos >= kReceiveHighWater / 2) {
    r->body.erase(0, r->body_pos);
    r->body_pos = 0;
  }
  if (read) *read = static_cast<uint32_t>(n);
  return true;
}

bool WinHttpCrackUrl(const char16_t* url, uint32_t length, uint32_t flags, URL_COMPONENTS* uc) {
  if (uint32_t e = Fault("WinHttpCrackUrl")) return Fail(e);
  if (url == nullptr || uc == nullptr || flags != 0 || uc->dwStructSize != sizeof(URL_COMPONENTS))
    return Fail(ERROR_INVALID_PARAMETER);
  const std::u16string_view s = length == 0 ? std::u16string_view(url) : std::u16string_view(url, length);
  const size_t colon = s.find(u':');
  if (colon == std::u16string_view::npos || colon == 0) return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  std::string scheme;
  for (char16_t c : s.substr(0, colon)) scheme.push_back(c < 0x80 ? AsciiLower(static_cast<char>(c)) : '?');
  INTERNET_SCHEME number;
  uint16_t default_port;
  if (scheme == "http") {
    number = INTERNET_SCHEME_HTTP;
    default_port = INTERNET_DEFAULT_HTTP_PORT;
  } else if (scheme == "https") {
    number = INTERNET_SCHEME_HTTPS;
    default_port = INTERNET_DEFAULT_HTTPS_PORT;
  } else {
    return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  }
  if (s.substr(colon + 1, 2) != u"//") return Fail(ERROR_WINHTTP_INVALID_URL);
  const size_t auth_start = colon + 3;
  size_t auth_end = s.find_first_of(u"/?#", auth_start);
  if (auth_end == std::u16string_view::npos) auth_end = s.size();
  std::u16string_view authority = s.substr(auth_start, auth_end - auth_start);
  size_t host_start = auth_start;
  std::u16string_view user, password;
  size_t user_pos = 0, password_pos = 0;
  if (size_t at = authority.rfind(u'@'); at != std::u16string_view::npos) {
    std::u16string_view info = authority.substr(0, at);
    size_t c = info.find(u':');
    user = info.substr(0, c);
    user_pos = auth_start;
    if (c != std::u16string_view::npos) {
      password = info.substr(c + 1);
      password_pos = auth_start + c + 1;
    }
    host_start = auth_start + at + 1;
  }
  std::u16string_view hostport = s.substr(host_start, auth_end - host_start);
  size_t host_pos = host_start;
  std::u16string_view host, port_text;
  if (!hostport.empty() && hostport.front() == u'[') {
    size_t close = hostport.find(u']');
    if (close == std::u16string_view::npos) return Fail(ERROR_WINHTTP_INVALID_URL);
    host = hostport.substr(1, close - 1);
    host_pos = host_start + 1;
    std::u16string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != u':') return Fail(ERROR_WINHTTP_INVALID_URL);
      port_text = after.substr(1);
    }
  } else {
    size_t c = hostport.find(u':');
    host = hostport.substr(0, c);
    if (c != std::u16string_view::npos) port_text = hostport.substr(c + 1);
  }
  if (host.empty()) return Fail(ERROR_WINHTTP_INVALID_URL);
  uint16_t port = default_port;
  if (!port_text.empty()) {
    uint32_t v = 0;
    if (port_text.size() > 5) return Fail(ERROR_WINHTTP_INVALID_URL);
    for (char16_t c : port_text) {
      if (c < u'0' || c > u'9') return Fail(ERROR_WINHTTP_INVALID_URL);
      v = v * 10 + static_cast<uint32_t>(c - u'0');
    }
    if (v == 0 || v > 65535) return Fail(ERROR_WINHTTP_INVALID_URL);
    port = static_cast<uint16_t>(v);
  }
  size_t extra_start = s.find_first_of(u"?#", auth_end);
  if (extra_start == std::u16string_view::npos) extra_start = s.size();
  std::u16string_view path = s.substr(auth_end, extra_start - auth_end);
  std::u16string_view extra = s.substr(extra_start);

  // Checks every part first, so that a failure leaves the structure alone.
  struct Part {
    char16_t** ptr;
    uint32_t* len;
    std::u16string_view text;
    size_t pos;
  };
  Part parts[] = {
      {&uc->lpszScheme, &uc->dwSchemeLength, s.substr(0, colon), 0},
      {&uc->lpszHostName, &uc->dwHostNameLength, host, host_pos},
      {&uc->lpszUserName, &uc->dwUserNameLength, user, user_pos},
      {&uc->lpszPassword, &uc->dwPasswordLength, password, password_pos},
      {&uc->lpszUrlPath, &uc->dwUrlPathLength, path, auth_end},
      {&uc->lpszExtraInfo, &uc->dwExtraInfoLength, extra, extra_start},
  };
  bool too_small = false;
  for (Part& p : parts) {
    if (*p.ptr != nullptr && *p.len <= p.text.size()) {
      *p.len = static_cast<uint32_t>(p.text.size() + 1);
      too_small = true;
    }
  }
  if (too_small) return Fail(ERROR_INSUFFICIENT_BUFFER);
  for (Part& p : parts) {
    if (*p.ptr == nullptr) {
      if (*p.len != 0) {
        *p.ptr = const_cast<char16_t*>(url) + p.pos;
        *p.len = static_cast<uint32_t>(p.text.size());
      }
    } else {
      std::memcpy(*p.ptr, p.text.data(), p.text.size() * sizeof(char16_t));
      (*p.ptr)[p.text.size()] = 0;
      *p.len = static_cast<uint32_t>(p.text.size());
    }
  }
  uc->nScheme = number;
  uc->nPort = port;
  return true;
}

namespace {

const char16_t kInternetSettings[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

bool ReadDword(HKEY key, const char16_t* name, uint32_t* out) {
  uint32_t type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(&value), &size) != ERROR_SUCCESS)
    return false;
  if (type != REG_DWORD || size != sizeof value) return false;
  *out = value;
  return true;
}

std::u16string ReadString(HKEY key, const char16_t* name) {
  uint32_t type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) return {};
  std::vector<uint8_t> bytes(size);
  if (RegQueryValueExW(key, name, nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS) return {};
  std::u16string text(size / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  text.resize(std::u16string_view(text.c_str()).size());  // up to the first NUL
  return text;
}

}  // namespace

bool WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
  if (uint32_t e = Fault("WinHttpGetIEProxyConfigForCurrentUser")) return Fail(e);
  if (config == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *config = {};
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_READ, &key);
  if (rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) return true;
  if (rc != ERROR_SUCCESS) return Fail(static_cast<uint32_t>(rc));
  uint32_t auto_detect = 0, proxy_enable = 0;
  ReadDword(key, u"AutoDetect", &auto_detect);
  ReadDword(key, u"ProxyEnable", &proxy_enable);
  std::u16string auto_config = ReadString(key, u"AutoConfigURL");
  std::u16string proxy, bypass;
  if (proxy_enable != 0) {
    proxy = ReadString(key, u"ProxyServer");
    bypass = ReadString(key, u"ProxyOverride");
  }
  RegCloseKey(key);
  config->fAutoDetect = auto_detect != 0;
  bool ok = true;
  auto out = [&ok](const std::u16string& s) -> char16_t* {
    if (s.empty()) return nullptr;
    char16_t* p = CopyOut(s);
    if (!p) ok = false;
    return p;
  };
  config->lpszAutoConfigUrl = out(auto_config);
  config->lpszProxy = out(proxy);
  config->lpszProxyBypass = out(bypass);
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
  if (!Lookup<Session>(session, Kind::kSession)) return false;
  if (url == nullptr || options == nullptr || info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Running a downloaded script is never done; callers go direct.
  return Fail((options->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) ? ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT
                                                                : ERROR_WINHTTP_AUTODETECTION_FAILED);
}

void* GlobalFree(void* memory) {
  std::free(memory);
  return nullptr;
}

namespace testing {
void SetWinHttpFaultHook(WinHttpFaultHook hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  g_has_hook.store(static_cast<bool>(hook), std::memory_order_release);
  Hook() = std::move(hook);
}
}  // namespace testing

}  // namespace win
