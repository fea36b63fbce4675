/*
 * Checks a request, runs it as one blocking libcurl transfer on the calling thread and reports the
 * outcome in a ServicesAnswer. Send does the work; Get and SendJson only fill in a request for it.
 * While the transfer runs, OnAnswer, OnBody and OnProgress share one Transfer, in which they note
 * why they ended it, and Send turns those notes into the error text. The stop flag may be set from
 * another thread, and OnProgress polls it.
 */
#include "standins/synchronizer/ServicesClient.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace nimbrel::sync {
namespace {

// A long, because curl_easy_setopt is variadic and reads this option as one. A larger buffer lets
// a big body go out in fewer OnBody calls.
constexpr long kUploadBufferSize = 512 * 1024;

// Header lines end at CR LF, so a control character inside a value could split it in two, and a
// NUL would cut it short at c_str(). The bytes are read as unsigned so that UTF-8 bytes from 0x80
// up do not turn negative and count as controls.
bool HasControl(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool IsHttpsUrl(const std::string& url) {
  if (url.size() <= 8 || HasControl(url) || url.find(' ') != std::string::npos) return false;
  for (size_t i = 0; i < 8; ++i) {
    const char c = url[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != "https://"[i]) return false;
  }
  return true;
}

bool IsToken(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // The range test comes before strchr, which would find the string's own terminator for a zero
    // byte.
    if (c <= 0x20 || c >= 0x7F || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

// The user pointer of all three callbacks. It lives on Send's stack, and libcurl calls back on the
// thread that is inside curl_easy_perform, so its flags need no lock.
struct Transfer {
  const ServicesRequest* request = nullptr;
  const std::atomic<bool>* stopped = nullptr;
  size_t max_answer = 0;
  std::string answer;
  bool too_large = false;
  bool reader_failed = false;
  size_t memory_offset = 0;  // of a body held in memory
};

size_t OnAnswer(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // With a limit of 10 and 8 bytes held, 2 more fit exactly, while 3 would make 11 and end the
  // transfer. libcurl sees only a write error then, so too_large keeps the real reason.
  if (t->answer.size() + n > t->max_answer) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->answer.append(data, n);
  return n;
}

size_t OnBody(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t room = size * count;
  if (!t->request->reader) {
    const std::string& body = t->request->body;
    // A 10-byte body read into room for 4 goes out as 4, 4 and 2 bytes; after that n is 0, which
    // means the end of the body.
    const size_t n = std::min(room, body.size() - t->memory_offset);
    std::memcpy(buffer, body.data() + t->memory_offset, n);
    t->memory_offset += n;
    return n;
  }
  const long n = t->request->reader(buffer, room);
  // A count above the room would have libcurl send bytes the reader never had space to write, so
  // it aborts just as -1 does.
  if (n < 0 || static_cast<size_t>(n) > room) {
    t->reader_failed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(n);
}

// libcurl also calls this while no data moves, which is how Stop reaches a stalled transfer. Any
// non-zero return aborts; without a body upload_total stays 0 and the request's own progress
// function is not called.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t upload_now) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stopped->load()) return 1;
  if (t->request->progress && upload_total > 0 &&
      !t->request->progress(static_cast<uint64_t>(upload_now), static_cast<uint64_t>(upload_total))) {
    return 1;
  }
  return 0;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

ServicesClient::ServicesClient(std::string api_client_id, ServicesLimits limits)
    : api_client_id_(std::move(api_client_id)), limits_(limits) {
  GlobalInit();
}

// A request refused by the checks never reaches the network, and its status stays 0.
ServicesAnswer ServicesClient::Send(const ServicesRequest& request) const {
  ServicesAnswer out;
  if (stopped_.load()) {
    out.error = "stopped";
    return out;
  }
  if (!IsHttpsUrl(request.url)) {
    out.error = "not an absolute https URL";
    return out;
  }
  if (!IsToken(request.method) || HasControl(request.access_token) || HasControl(api_client_id_)) {
    out.error = "the request cannot be written";
    return out;
  }
  curl_slist* raw_headers = nullptr;
  auto add = [&raw_headers](const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list alone, so raw_headers must
    // keep it to be freed later.
    curl_slist* grown = curl_slist_append(raw_headers, line.c_str());
    if (grown == nullptr) return false;
    raw_headers = grown;
    return true;
  };
  // A name with a colon and no value tells libcurl to leave out that header, which it may
  // otherwise add to uploads by itself. Once a step fails, the && chain appends nothing more.
  bool written = add("x-api-client-id: " + api_client_id_) && add("Expect:");
  if (!request.access_token.empty()) written = written && add("Authorization: Bearer " + request.access_token);
  for (const auto& [name, value] : request.headers) {
    written = written && IsToken(name) && !HasControl(value) && add(name + ": " + value);
  }
  // Owned before the check below, so a half-built list is freed too. Declared before the handle,
  // and so destroyed after it: libcurl does not copy the list.
  std::unique_ptr<curl_slist, ListDeleter> headers(raw_headers);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!written || !curl) {
    out.error = "the request cannot be written";
    return out;
  }

  Transfer transfer;
  transfer.request = &request;
  transfer.stopped = &stopped_;
  transfer.max_answer = limits_.max_answer_bytes;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would not suit a process with many
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits_.connect_timeout_ms);
  if (limits_.total_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limits_.total_timeout_ms);
  if (limits_.low_speed_bytes > 0 && limits_.low_speed_seconds > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits_.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits_.low_speed_seconds);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnAnswer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Progress calls are off by default; without this OnProgress would not run and Stop could not
  // end a transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  const bool has_body = request.reader || !request.body.empty();
  if (has_body) {
    // A reader wins over a body in memory. The size is announced up front, so a reader has to
    // deliver exactly body_size bytes.
    const uint64_t size = request.reader ? request.body_size : request.body.size();
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    // The upload option makes the method PUT; this replaces only the word, so a POST with a body
    // takes the same path.
    if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  out.status = status;
  // The callbacks' own reasons come before the stop flag, and libcurl's text is the last resort,
  // also when the progress function gave up. The status is kept on failure: an oversized answer
  // can have status 200 and an error.
  if (code == CURLE_OK) {
    out.body = std::move(transfer.answer);
  } else if (transfer.too_large) {
    out.error = "the answer is larger than " + std::to_string(limits_.max_answer_bytes) + " bytes";
  } else if (transfer.reader_failed) {
    out.error = "the body could not be read";
  } else if (stopped_.load()) {
    out.error = "stopped";
  } else {
    out.error = curl_easy_strerror(code);
  }
  return out;
}

ServicesAnswer ServicesClient::Get(const std::string& url, const std::string& access_token,
                                   const std::string& accept) const {
  ServicesRequest request;
  request.url = url;
  request.access_token = access_token;
  if (!accept.empty()) request.headers.emplace_back("Accept", accept);
  return Send(request);
}

ServicesAnswer ServicesClient::SendJson(const std::string& method, const std::string& url,
                                        const std::string& access_token, const std::string& json) const {
  ServicesRequest request;
  request.method = method;
  request.url = url;
  request.access_token = access_token;
  request.headers.emplace_back("Content-Type", "application/json");
  // An empty text counts as no body, so Send then makes a request without one.
  request.body = json;
  return Send(request);
}

}  // namespace nimbrel::sync
