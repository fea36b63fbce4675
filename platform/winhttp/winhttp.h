// WinHTTP in synchronous mode, on libcurl: sessions, connections, requests,
// headers, data, time-outs, options, URL cracking and the user's proxy
// settings. Each request drives its own transfer on the calling thread; no
// connection is kept between requests.
//
// What the layer always does, whatever a caller asks:
// - HTTP/1.1 only; no compression asked for or decoded; chunked bodies are
//   decoded. No "Expect", "Accept", "User-Agent" or other header is sent
//   unless the caller set it (a non-empty agent of WinHttpOpen counts as
//   set); "Host" is always sent, first.
// - TLS peer and host verification stay on, on every connection. The CA
//   bundle is $CURL_CA_BUNDLE when set, else the system's; the process reads
//   it once and again whenever the file changes. Each request opens its own
//   connection, and resumes the TLS session of an earlier one to the same
//   host and port when the server allows it, as the system's TLS layer does
//   for a process on Windows; a changed CA bundle starts an empty session
//   cache. Plain http is never sent: WinHttpOpenRequest refuses a request
//   without WINHTTP_FLAG_SECURE, and a redirect from https to http is never
//   followed, whatever the redirect policy says.
// - The proxy is the session's named proxy or none; proxy variables of the
//   environment are never read.
// - No call raises SIGPIPE (every send is MSG_NOSIGNAL), so a peer that goes
//   away never kills the process; signal masks and dispositions are never
//   changed.
//
// Threads: calls on one request handle come from one thread at a time;
// WinHttpCloseHandle may come from any thread and ends a call blocked on that
// handle at once, which fails with ERROR_WINHTTP_OPERATION_CANCELLED.
// Handles are looked up in a table: a closed or unknown handle fails with
// ERROR_INVALID_HANDLE and never touches freed memory.
//
// Errors are set for win::GetLastError as on Windows.
#ifndef NIMBREL_PLATFORM_WINHTTP_WINHTTP_H_
#define NIMBREL_PLATFORM_WINHTTP_WINHTTP_H_

#include <cstdint>

#include "platform/system/FaultHook.h"
#include "platform/system/system.h"

namespace win {

struct HttpHandle_;
using HINTERNET = HttpHandle_*;
using INTERNET_PORT = uint16_t;

constexpr uint32_t ERROR_WINHTTP_TIMEOUT = 12002;
constexpr uint32_t ERROR_WINHTTP_INTERNAL_ERROR = 12004;
constexpr uint32_t ERROR_WINHTTP_INVALID_URL = 12005;
constexpr uint32_t ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
constexpr uint32_t ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
constexpr uint32_t ERROR_WINHTTP_INVALID_OPTION = 12009;
constexpr uint32_t ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
constexpr uint32_t ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
constexpr uint32_t ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
constexpr uint32_t ERROR_WINHTTP_CANNOT_CONNECT = 12029;
constexpr uint32_t ERROR_WINHTTP_CONNECTION_ERROR = 12030;
constexpr uint32_t ERROR_WINHTTP_RESEND_REQUEST = 12032;
constexpr uint32_t ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
constexpr uint32_t ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr uint32_t ERROR_WINHTTP_INVALID_HEADER = 12153;
constexpr uint32_t ERROR_WINHTTP_REDIRECT_FAILED = 12156;
constexpr uint32_t ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;
constexpr uint32_t ERROR_WINHTTP_SECURE_FAILURE = 12175;
constexpr uint32_t ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;

constexpr uint32_t WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
constexpr uint32_t WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
constexpr uint32_t WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;
constexpr uint32_t WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY = 4;

constexpr uint32_t WINHTTP_FLAG_ASYNC = 0x10000000;

// Opens a session. `agent` (may be null or empty) becomes the "User-Agent"
// of its requests when not empty. Access types: NO_PROXY (and DEFAULT_PROXY,
// which is no proxy here: the machine-wide WinHTTP proxy is never set) and
// NAMED_PROXY with `proxy` (a WinHTTP proxy list: entries "[scheme=][http://]
// host[:port]" separated by ";" or blanks; the first entry for https, or
// without a scheme, is used; port 80 when none) and `bypass` (entries
// separated by ";" or blanks; "*" matches any run of characters, "<local>"
// matches host names without a dot; compared without regard to ASCII case
// with the host and with "host:port"). Null with ERROR_INVALID_PARAMETER for
// other access types or flags (only synchronous sessions exist), or for a
// named proxy without a list.
HINTERNET WinHttpOpen(const char16_t* agent, uint32_t access_type, const char16_t* proxy,
                      const char16_t* bypass, uint32_t flags);

// Closes any handle. A request handle may be closed from any thread while a
// call on it blocks: that call fails at once with 12017. A parent may be
// closed before its children; they keep what they need. False with
// ERROR_INVALID_HANDLE for an unknown or already closed handle.
bool WinHttpCloseHandle(HINTERNET handle);

constexpr uint32_t WINHTTP_OPTION_SECURE_PROTOCOLS = 84;
constexpr uint32_t WINHTTP_OPTION_REDIRECT_POLICY = 88;

constexpr uint32_t WINHTTP_FLAG_SECURE_PROTOCOL_SSL2 = 0x00000008;
constexpr uint32_t WINHTTP_FLAG_SECURE_PROTOCOL_SSL3 = 0x00000020;
constexpr uint32_t WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 = 0x00000080;
constexpr uint32_t WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 = 0x00000200;
constexpr uint32_t WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 = 0x00000800;
constexpr uint32_t WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 = 0x00002000;

constexpr uint32_t WINHTTP_OPTION_REDIRECT_POLICY_NEVER = 0;
constexpr uint32_t WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP = 1;
constexpr uint32_t WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS = 2;

// Session options, taken over by requests opened after the call; each value
// is a 4-byte integer (ERROR_INSUFFICIENT_BUFFER for a shorter length).
// SECURE_PROTOCOLS: the TLS versions from the lowest to the highest flag set
// (SSL 2 and 3 are never offered); ERROR_INVALID_PARAMETER when no TLS flag
// is set. REDIRECT_POLICY: 0 never follows, 1 and 2 follow except from https
// to http (see the header comment); ERROR_INVALID_PARAMETER above 2. Any other
// option: ERROR_WINHTTP_INVALID_OPTION.
bool WinHttpSetOption(HINTERNET handle, uint32_t option, const void* buffer, uint32_t length);

constexpr INTERNET_PORT INTERNET_DEFAULT_PORT = 0;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

// Names the server of later requests; nothing is resolved or connected yet.
// Port 0: 443 (80 for a request without WINHTTP_FLAG_SECURE). Null with
// ERROR_WINHTTP_INVALID_URL for an empty name or one holding a blank, a
// control byte or one of "/?#@".
HINTERNET WinHttpConnect(HINTERNET session, const char16_t* server, INTERNET_PORT port, uint32_t reserved);

constexpr uint32_t WINHTTP_FLAG_ESCAPE_PERCENT = 0x00000004;
constexpr uint32_t WINHTTP_FLAG_ESCAPE_DISABLE = 0x00000040;
constexpr uint32_t WINHTTP_FLAG_ESCAPE_DISABLE_QUERY = 0x00000080;
constexpr uint32_t WINHTTP_FLAG_REFRESH = 0x00000100;
constexpr uint32_t WINHTTP_FLAG_SECURE = 0x00800000;

// A request for `verb` (null: "GET") of `object` (null or empty: "/"; a
// name not starting with "/" gets one), sent byte for byte as UTF-8: no
// escaping happens whatever the flags say, and nothing is cached to refresh.
// `version`, `referrer` and `accept_types` must be null (ERROR_INVALID_PARAMETER
// otherwise: the layer adds no header of its own). Without WINHTTP_FLAG_SECURE
// the request is refused with ERROR_WINHTTP_UNRECOGNIZED_SCHEME, before any
// byte is sent. ERROR_WINHTTP_INVALID_HEADER for a verb or object holding a
// blank or a control byte.
HINTERNET WinHttpOpenRequest(HINTERNET connect, const char16_t* verb, const char16_t* object,
                             const char16_t* version, const char16_t* referrer,
                             const char16_t** accept_types, uint32_t flags);

// Milliseconds; 0 means no limit (-1 too). Name resolution and the whole
// connection (TCP, proxy tunnel, TLS handshake) are bounded together by the
// larger of `resolve` and `connect`. `send` and `receive`
// are idle limits: a call fails with ERROR_WINHTTP_TIMEOUT when no byte has
// moved for that long while it waits, so a long transfer lives as long as it
// moves. `receive` also bounds the response head as a whole, as the response
// time-out of Windows does: WinHttpReceiveResponse fails with
// ERROR_WINHTTP_TIMEOUT unless the final status line and headers are complete
// within `receive` of the moment the whole request, body included, has left
// this machine (handed over and no longer in the socket's send queue), however
// slowly they trickle in. Each redirect's request starts that count again.
// Defaults: 0, 60000, 30000, 30000.
bool WinHttpSetTimeouts(HINTERNET request, int resolve, int connect, int send, int receive);

// This layer's own; WinHTTP has no such limit. A body, the request's while it
// is sent and the response's while it is read, must keep an average of
// `bytes_per_second`: every `window_ms` spent waiting for the peer inside
// WinHttpWriteData, WinHttpReceiveResponse (until the request has left this
// machine), WinHttpQueryDataAvailable and WinHttpReadData must move at least
// `bytes_per_second` x `window_ms` / 1000 body bytes, else the call fails
// with ERROR_WINHTTP_TIMEOUT. Time spent outside these calls does not count,
// so a caller that reads or writes slowly is never the peer's fault. 0 for
// either value sets no minimum. Default: 1024 bytes per second over 60000 ms.
bool WinHttpSetMinimumRate(HINTERNET request, uint32_t bytes_per_second, uint32_t window_ms);

constexpr uint32_t WINHTTP_ADDREQ_FLAG_ADD_IF_NEW = 0x10000000;
constexpr uint32_t WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr uint32_t WINHTTP_ADDREQ_FLAG_REPLACE = 0x80000000;

// Adds "Name: value" lines separated by CRLF (`length` in UTF-16 units, or
// 0xFFFFFFFF for NUL-ended). They are sent in the order added, as UTF-8.
// ADD appends; ADD_IF_NEW skips a name already present; REPLACE sets the
// first header of that name (an empty value removes it). Fails with
// ERROR_WINHTTP_INVALID_HEADER, adding nothing, when a line has no ":", a name
// is empty or holds a blank, a control byte or ":", or a line holds CR, LF
// or NUL other than the separators. ERROR_WINHTTP_INCORRECT_HANDLE_STATE once
// the request was sent.
bool WinHttpAddRequestHeaders(HINTERNET request, const char16_t* headers, uint32_t length,
                              uint32_t modifiers);

// Connects (resolving, tunnelling through the proxy, TLS) and starts the
// request. `total_length` is the body size the caller will write with
// WinHttpWriteData; 0 with a "Content-Length" header added means that
// header's value (bodies above 4 GiB). Without either, the request has no
// body. A "Content-Length" header is added after the caller's headers when
// the caller set none. Extra headers and optional data are not offered
// (ERROR_INVALID_PARAMETER). A proxy that refuses the tunnel with a status
// (for example 407) makes this call succeed: WinHttpReceiveResponse then
// answers that status with no body, as Windows does.
// Errors: 12007 name not resolved; 12029 refused or unreachable; 12002 the
// connect limit passed; 12175 TLS failed, including an untrusted or wrong
// certificate; 12017 closed meanwhile; 12019 sent before.
bool WinHttpSendRequest(HINTERNET request, const char16_t* headers, uint32_t headers_length,
                        void* optional, uint32_t optional_length, uint32_t total_length,
                        uintptr_t context);

// Hands `bytes` body bytes to the connection and returns when they are all
// taken. The body never exceeds the declared size: a write past it fails with
// ERROR_WINHTTP_INCORRECT_HANDLE_STATE and sends nothing. When the server has
// already answered in full, the bytes are dropped and the call succeeds.
// 12030 connection reset or closed; 12002 send limit or minimum rate; 12017
// closed.
bool WinHttpWriteData(HINTERNET request, const void* buffer, uint32_t bytes, uint32_t* written);

// Waits for the final status and headers (1xx answers are skipped) and
// follows redirects per the redirect policy, at most 10 (then
// ERROR_WINHTTP_REDIRECT_FAILED): 301, 302 and 303 go on as GET (HEAD stays
// HEAD) without a body; 307 and 308 keep method and body when there is no
// body, and fail with ERROR_WINHTTP_RESEND_REQUEST after a body was written.
// A redirect to another scheme, host or port drops "Authorization". A
// redirect that is not followed is the answer. ERROR_WINHTTP_INCORRECT_HANDLE_STATE
// when less body was written than declared. 12002 receive limit, head late
// or minimum rate; 12030 connection reset or closed; 12152 not an HTTP
// answer; 12017 closed.
bool WinHttpReceiveResponse(HINTERNET request, void* reserved);

constexpr uint32_t WINHTTP_QUERY_CONTENT_LENGTH = 5;
constexpr uint32_t WINHTTP_QUERY_STATUS_CODE = 19;
constexpr uint32_t WINHTTP_QUERY_RAW_HEADERS_CRLF = 22;
constexpr uint32_t WINHTTP_QUERY_CUSTOM = 65535;
constexpr uint32_t WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;

// After WinHttpReceiveResponse. Levels: STATUS_CODE, CONTENT_LENGTH,
// RAW_HEADERS_CRLF (the status line and every header as received, each line
// ended by CRLF, then an empty line), CUSTOM with `name`. With FLAG_NUMBER the
// value is a uint32_t in a 4-byte buffer (ERROR_INVALID_PARAMETER when the
// text is not a number). Otherwise UTF-16 text: `*buffer_length` is in bytes;
// with a null or small buffer the call fails with ERROR_INSUFFICIENT_BUFFER
// and gives the size needed with the NUL; on success it gives the size
// written without the NUL. ERROR_WINHTTP_HEADER_NOT_FOUND when absent (`index`
// null or 0: the first of a repeated header). 12019 before the response.
bool WinHttpQueryHeaders(HINTERNET request, uint32_t info_level, const char16_t* name, void* buffer,
                         uint32_t* buffer_length, uint32_t* index);

// Waits until body bytes can be read, or the body has ended (0). The
// receive limit and the minimum rate apply (12002); body bytes that arrived
// before a failure are still given out before the failure is reported.
bool WinHttpQueryDataAvailable(HINTERNET request, uint32_t* available);
// Reads up to `to_read` bytes, waiting as WinHttpQueryDataAvailable; 0 bytes
// read with success means the body has ended.
bool WinHttpReadData(HINTERNET request, void* buffer, uint32_t to_read, uint32_t* read);

enum INTERNET_SCHEME : int32_t { INTERNET_SCHEME_HTTP = 1, INTERNET_SCHEME_HTTPS = 2 };

// The layout of the 64-bit Windows structure (104 bytes).
struct URL_COMPONENTS {
  uint32_t dwStructSize;
  char16_t* lpszScheme;
  uint32_t dwSchemeLength;
  INTERNET_SCHEME nScheme;
  char16_t* lpszHostName;
  uint32_t dwHostNameLength;
  INTERNET_PORT nPort;
  char16_t* lpszUserName;
  uint32_t dwUserNameLength;
  char16_t* lpszPassword;
  uint32_t dwPasswordLength;
  char16_t* lpszUrlPath;
  uint32_t dwUrlPathLength;
  char16_t* lpszExtraInfo;
  uint32_t dwExtraInfoLength;
};

// Splits "scheme://[user[:password]@]host[:port][path][?query][#fragment]"
// (`length` 0: NUL-ended). For each part, a null pointer with a non-zero
// length asks for its position in `url` (pointer and length, no copy); a
// buffer with its size in units asks for a NUL-ended copy (ERROR_INSUFFICIENT_BUFFER
// when it does not fit, with the size needed); length 0 does not ask. The
// host of "[v6]" is given without its brackets. The path runs to the "?" or
// "#"; the extra information is the rest. nPort is the URL's port or the
// scheme's default. Errors: ERROR_INVALID_PARAMETER for a wrong dwStructSize,
// ERROR_WINHTTP_UNRECOGNIZED_SCHEME for a scheme other than http and https,
// ERROR_WINHTTP_INVALID_URL for anything else malformed (no "//", an empty
// host, a port outside 1..65535). `flags` must be 0.
bool WinHttpCrackUrl(const char16_t* url, uint32_t length, uint32_t flags, URL_COMPONENTS* components);

struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
  bool fAutoDetect;
  char16_t* lpszAutoConfigUrl;
  char16_t* lpszProxy;
  char16_t* lpszProxyBypass;
};

// The user's Internet proxy settings, read from the values Windows keeps
// them in, in the key "Software\Microsoft\Windows\CurrentVersion\Internet
// Settings" of HKEY_CURRENT_USER: AutoDetect (REG_DWORD, non-zero: on), AutoConfigURL,
// ProxyEnable (REG_DWORD) with ProxyServer and ProxyOverride (REG_SZ; used
// only while ProxyEnable is non-zero). Absent or empty values give false and
// null strings; a missing key is the same as no settings. Strings are
// allocated for the caller, who frees each with GlobalFree. False with the
// registry's error only when the key cannot be read for another reason.
bool WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);

constexpr uint32_t WINHTTP_AUTOPROXY_AUTO_DETECT = 0x00000001;
constexpr uint32_t WINHTTP_AUTOPROXY_CONFIG_URL = 0x00000002;
constexpr uint32_t WINHTTP_AUTOPROXY_RUN_OUTPROCESS_ONLY = 0x00020000;
constexpr uint32_t WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x00000001;
constexpr uint32_t WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x00000002;

struct WINHTTP_AUTOPROXY_OPTIONS {
  uint32_t dwFlags;
  uint32_t dwAutoDetectFlags;
  const char16_t* lpszAutoConfigUrl;
  void* lpvReserved;
  uint32_t dwReserved;
  bool fAutoLogonIfChallenged;
};

struct WINHTTP_PROXY_INFO {
  uint32_t dwAccessType;
  char16_t* lpszProxy;
  char16_t* lpszProxyBypass;
};

// Proxy auto-configuration is never carried out: no script is downloaded or
// run and nothing is detected. Always false: ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT
// when a config URL is asked for, ERROR_WINHTTP_AUTODETECTION_FAILED
// otherwise (ERROR_INVALID_PARAMETER for null arguments). Callers then go
// without a proxy.
bool WinHttpGetProxyForUrl(HINTERNET session, const char16_t* url, WINHTTP_AUTOPROXY_OPTIONS* options,
                           WINHTTP_PROXY_INFO* info);

// Frees a string this module allocated for its caller (null: nothing).
// Returns null, as Windows does on success.
void* GlobalFree(void* memory);

namespace testing {
// Asked with its name ("WinHttpSendRequest", ...) at the start of every
// call above, before it does anything.
using WinHttpFaultHook = FaultHook;
void SetWinHttpFaultHook(WinHttpFaultHook hook);
}  // namespace testing

}  // namespace win

#endif  // NIMBREL_PLATFORM_WINHTTP_WINHTTP_H_
