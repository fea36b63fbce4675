// The transfer engine behind a request handle: one libcurl multi handle per
// request, driven on the calling thread by the call that waits, so that the
// synchronous WinHTTP calls map onto steps of one transfer. Every step runs
// with the request's call_mu held; WinHttpCloseHandle, from any thread, only
// sets `closed` and wakes the transfer (Close), and the step under way ends
// with ERROR_WINHTTP_OPERATION_CANCELLED.
//
// Deadlines: connecting keeps the connect limit; a body that moves, in
// either direction, keeps the minimum rate, counted over waiting time only;
// the head of the answer keeps the minimum rate until the whole request has
// left this machine (handed to the socket and out of its send queue), and is
// then due within the receive limit. Sending the body and receiving also
// fail once no byte has moved for the send or receive limit.
//
// No call raises SIGPIPE: libcurl sends on its sockets with MSG_NOSIGNAL,
// TLS records included (they go out through its own BIO), so a peer that
// has gone away fails a send with EPIPE and the process's signal state is
// never touched.
#ifndef NIMBREL_PLATFORM_WINHTTP_TRANSFER_H_
#define NIMBREL_PLATFORM_WINHTTP_TRANSFER_H_

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winhttp/HandleTable.h"
#include "platform/winhttp/TlsShare.h"

namespace win::internal {

// Initialises libcurl once per process; WinHttpOpen calls it.
void InitTransfers();

// Whether the secure-protocol flags name a TLS version this engine can set.
bool KnownSecureProtocols(uint32_t flags);

struct Header {
  std::string name;
  std::string value;
};

// The first header of that name (ASCII case ignored), or null.
const Header* FindHeader(const std::vector<Header>& headers, std::string_view name);

struct Request : Object {
  using Clock = std::chrono::steady_clock;

  // Null when libcurl cannot make its multi handle.
  static std::shared_ptr<Request> Make();
  ~Request() override;

  // Marks the request closed and wakes a step waiting on it. Any thread.
  void Close();

  // Body bytes received and not yet read.
  size_t Unread() const { return body.size() - body_pos; }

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

  // The handle's state, as the calls see it.
  bool sent = false;
  bool received = false;
  uint64_t declared = 0;
  uint64_t written = 0;

  // The transfer in progress.
  CURL* easy = nullptr;
  std::vector<curl_socket_t> sockets;     // open for it, winner and losers
  curl_socket_t socket = CURL_SOCKET_BAD;  // the one it sends on, once known
  curl_slist* header_list = nullptr;
  std::shared_ptr<TlsShare> tls;  // outlives `easy`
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
  Clock::time_point queue_looked;  // when `left` was last brought up to date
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

  // Frees the transfer's easy handle, header list and its hold on the TLS
  // share; the multi handle stays.
  void EndTransfer();

 private:
  Request() : Object(Kind::kRequest) {}
};

// The steps of one exchange, each answering 0 or the error its call fails
// with.

// WinHttpSendRequest: a transfer to the current target with `declared`
// body bytes, driven until it has connected (or the proxy refused the
// tunnel, which then stands as the answer).
uint32_t StartTransfer(Request& r);
// WinHttpWriteData: drives until the transfer has taken the bytes, or the
// server has answered and takes no more.
uint32_t SendBody(Request& r, const void* data, uint32_t bytes);
// WinHttpReceiveResponse: drives until the final answer's head is in,
// following redirects as the policy allows; then the response body's rate
// window begins.
uint32_t ReceiveHead(Request& r);
// WinHttpQueryDataAvailable and WinHttpReadData: drives until body bytes
// wait or the body has ended.
uint32_t WaitForBody(Request& r);
// Copies out up to `n` waiting body bytes; how many it copied.
size_t ReadBody(Request& r, void* buffer, size_t n);

}  // namespace win::internal

#endif  // NIMBREL_PLATFORM_WINHTTP_TRANSFER_H_
