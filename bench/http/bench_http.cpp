// HTTP transport figures against the services stand-in running as its own
// process, TLS 1.2 with one cipher forced on both sides (kBenchCipher):
// - a 256 MiB multipart upload to a fresh asset, through a synchronous
//   exchange with the body file, vs libcurl in-process sending the same
//   bytes from the same file with a fresh easy handle (goal: ratio <= 1.10);
//   then the peak resident size of each path;
// - small GETs, each on a new connection, vs a libcurl loop that also opens
//   a new connection each time (CURLOPT_FORBID_REUSE) and resumes its TLS
//   sessions from a shared cache (goal: ratio <= 1.10); and, for
//   information, vs a libcurl loop that keeps its connection.
// Runs interleave ours and the anchor, alternating which goes first; each
// line gives the medians and the extremes of the run-by-run ratios.
#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/BenchData.h"
#include "bench/support/BenchLine.h"
#include "bench/support/ServicesProcess.h"
#include "bridge/UploadMultipart.h"
#include "network/http/Win32HttpRequestImpl.h"
#include "network/http/Win32HttpRequestOptions.h"
#include "standins/pki/Pki.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nimbrel::bench::kBenchCipher;

// 2^28, or 268,435,456 bytes of file content. The multipart headers and the closing boundary come
// on top, so the body sent is slightly longer than this.
constexpr uint64_t kUploadBytes = 256ull << 20;
constexpr int kUploadRuns = 5;
constexpr int kGetRounds = 7;
constexpr int kGetsPerRound = 200;
constexpr char kClientId[] = "BrevantFolinar9";

// Needs a steady clock: a step of the wall clock during a run would distort the figure.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A fresh secret per run, so that nothing is built in.
std::string RandomHex(size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    const int c = in.get();
    // High half first, so the byte 0xA7 gives "a7" and RandomHex(16) gives 32 characters.
    out.push_back(kDigits[(c >> 4) & 15]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The text of `"key": "value"` in a flat JSON answer.
std::string JsonText(const std::string& json, const std::string& key) {
  // The quotes belong to the search: looking for "id" with them cannot stop inside "client_id".
  const std::string quoted = "\"" + key + "\"";
  size_t at = json.find(quoted);
  if (at == std::string::npos) return "";
  // In {"id": "F7"} the key is found at 1, the colon at 5 and the opening quote at 7; the closing
  // quote is at 10, so substr(8, 2) gives F7. A missing colon or quote yields npos, which find
  // passes on as npos, and the result is empty. Escapes are not decoded, so this suits plain
  // tokens and ids.
  at = json.find('"', json.find(':', at + quoted.size()));
  const size_t end = at == std::string::npos ? at : json.find('"', at + 1);
  return end == std::string::npos ? "" : json.substr(at + 1, end - at - 1);
}

// libcurl may hand over an answer in several pieces, hence the append. Returning anything but the
// full byte count would make it abort the transfer.
size_t Append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Reads on from the descriptor's current offset. Zero at the end of the file tells libcurl that
// the body is finished; an error has to become the abort code, since -1 cast to size_t would look
// like a huge count.
size_t ReadFd(char* buffer, size_t size, size_t count, void* fd) {
  const ssize_t n = read(*static_cast<int*>(fd), buffer, size * count);
  return n < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(n);
}

// TLS as the comparison forces it: 1.2 with the bench cipher, verified
// against the bench CA.
void SetBenchTls(CURL* easy, const std::string& ca) {
  // The first flag only sets the lowest version; the MAX flag adds the ceiling. Without it the two
  // ends could agree on TLS 1.3, whose suites the cipher list below does not govern.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_TLSv1_2);
  curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST, kBenchCipher);
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  // curl_easy_setopt is variadic and reads a long here, so the enum value is cast.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
}

// A device grant for the bench user: the access token, or empty.
std::string SignIn(const std::string& base, const std::string& ca, const std::string& secret) {
  CURL* easy = curl_easy_init();
  const std::string url = base + "/kelm/token/v1";
  // The values go in without percent-encoding, which holds because they are letters, digits and
  // hyphens. The device id and token must match the user in the configuration main gives the
  // services.
  const std::string form = std::string("grant_type=device&client_id=") + kClientId + "&client_secret=" + secret +
                           "&device_id=bench-device&device_token=bench-device-token";
  std::string answer;
  SetBenchTls(easy, ca);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // This also turns the request into a POST. libcurl keeps the pointer rather than a copy, so the
  // form must stay alive until the transfer is over.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  // The HTTP status is not looked at: a refusal simply has no access_token in its answer and comes
  // back as empty, like a failed transfer.
  return rc == CURLE_OK ? JsonText(answer, "access_token") : "";
}

// The user's root folder id, or empty.
std::string RootFolder(const std::string& base, const std::string& ca, const std::string& token) {
  CURL* easy = curl_easy_init();
  const std::string url = base + "/api/v1/root";
  // The list copies each string, so the temporaries may go at once; the list itself is only
  // referenced by the handle and is freed after it.
  curl_slist* headers = curl_slist_append(nullptr, (std::string("x-api-client-id: ") + kClientId).c_str());
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  std::string answer;
  SetBenchTls(easy, ca);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  return rc == CURLE_OK ? JsonText(answer, "id") : "";
}

// The multipart body an upload of `size` bytes named `name` into `folder`
// sends, written to `path` in pieces so that making it costs no memory.
bool WriteUploadBody(const fs::path& path, const std::string& boundary, const std::string& folder, uint64_t size) {
  const std::string name = "bench.bin";
  std::string header, closing;
  // The size declared in the part is the same `size` that is streamed below; the two must stay
  // equal. The boundary must also be the one named in the Content-Type header.
  if (!BuildFilePart(boundary, name, name, std::to_string(size), &header, &closing)) return false;
  std::ofstream out(path, std::ios::binary);
  out << BuildMetadataPart(boundary, name, folder) << header;
  if (!nimbrel::bench::WriteRandomBytes(out, size)) return false;
  out << closing;
  return static_cast<bool>(out);
}

// A new request for each call, held to TLS 1.2 like the anchor. No CA is set here; main exports
// CURL_CA_BUNDLE instead.
std::shared_ptr<nuvra::network::HttpRequest> OurRequest(const std::string& url) {
  auto request = nuvra::network::Win32HttpRequestImpl::Create();
  request->SetUrl(url);
  auto options = std::dynamic_pointer_cast<nuvra::network::Win32HttpRequestOptions>(request->GetOptions());
  options->SetSecureProtocols(win::WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2);
  return request;
}

// Filled once in main and read by both sides in each run, so they send identical bytes. Only the
// anchor reads `ca` and `body_size`.
struct Upload {
  std::string url, token, content_type, ca;
  fs::path body;
  uint64_t body_size = 0;
};

// Send() without an argument blocks and returns the HTTP status, so the caller's clock covers the
// whole exchange. Only 201 counts as success.
bool OursUpload(const Upload& u) {
  auto request = OurRequest(u.url);
  request->SetMethod("POST");
  request->SetHeader("x-api-client-id", kClientId);
  request->SetHeader("Authorization", "Bearer " + u.token);
  request->SetHeader("Content-Type", u.content_type);
  request->SetBodyFile(u.body.string());
  return request->Send() == 201;
}

bool AnchorUpload(const Upload& u) {
  // Opened anew for each upload, so that reading starts at offset 0.
  const int fd = open(u.body.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int body_fd = fd;
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, (std::string("x-api-client-id: ") + kClientId).c_str());
  headers = curl_slist_append(headers, ("Authorization: Bearer " + u.token).c_str());
  headers = curl_slist_append(headers, ("Content-Type: " + u.content_type).c_str());
  // An empty value removes the header libcurl would add to a large POST. With it, the anchor could
  // spend time waiting for a 100 Continue before sending the body.
  headers = curl_slist_append(headers, "Expect:");
  SetBenchTls(easy, u.ca);
  curl_easy_setopt(easy, CURLOPT_URL, u.url.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // With no POSTFIELDS set, the body comes from the read callback, and libcurl has to be told its
  // length to send a Content-Length. The LARGE form takes a 64-bit size.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(u.body_size));
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &ReadFd);
  curl_easy_setopt(easy, CURLOPT_READDATA, &body_fd);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  long status = 0;
  const bool ok = curl_easy_perform(easy) == CURLE_OK &&
                  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 201;
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  close(fd);
  return ok;
}

// The share handle of the anchor's TLS session cache, with its lock.
struct SessionShare {
  // One mutex for each kind of data, indexed by the value libcurl passes. Only TLS sessions are
  // shared below, but libcurl also locks the share object itself under a kind of its own.
  std::mutex mu[CURL_LOCK_DATA_LAST];
  CURLSH* share = curl_share_init();
  SessionShare() {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    // The callbacks get this address back, so the object must stay where it is while the share
    // exists.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // A share still attached to an easy handle cannot be cleaned up; AnchorGets releases its handle
  // before it returns. The mutexes are destroyed only after this body, so the cleanup can still
  // lock them.
  ~SessionShare() { curl_share_cleanup(share); }
  // The access kind is ignored: shared and exclusive requests both take the mutex exclusively.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SessionShare*>(self)->mu[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<SessionShare*>(self)->mu[data].unlock(); }
};

// `count` GETs on one easy handle; a new connection for each unless `reuse`.
int AnchorGets(const std::string& url, const std::string& ca, CURLSH* share, bool reuse, int count) {
  CURL* easy = curl_easy_init();
  SetBenchTls(easy, ca);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  if (!reuse) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  // The handle lasts for one batch only; the share lets TLS sessions outlive it, so a later round
  // can resume those of an earlier one.
  if (share) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    long status = 0;
    // A failure is counted and the loop goes on, so the time measured always spans `count`
    // attempts.
    if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200)
      ++failures;
  }
  curl_easy_cleanup(easy);
  return failures;
}

int OursGets(const std::string& url, int count) {
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    if (OurRequest(url)->Send() != 200) ++failures;
  }
  return failures;
}

// Errors are swallowed: with no assets directory the loop has nothing to visit.
void RemoveStoredAssets(const fs::path& state) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(state / "assets", ec)) fs::remove(entry.path(), ec);
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-http-XXXXXX";
  // mkdtemp replaces the X's in place, so the string has to be writable and afterwards holds the
  // real directory name.
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path dir(pattern);
  nimbrel::pki::PkiFiles pki;
  std::string error;
  if (!nimbrel::pki::MakePki(dir / "pki", &pki, &error)) {
    std::fprintf(stderr, "bench_http: %s\n", error.c_str());
    return 1;
  }
  const std::string ca = pki.ca_cert.string();
  // Set before any request is made, and replacing a value inherited from the environment.
  setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const std::string secret = RandomHex(16);
  nimbrel::bench::ServicesProcessOptions options;
  options.program = nimbrel::bench::BuildBinDir() / "nimbrel-services";
  options.state_dir = dir / "state";
  options.cert_file = pki.server_cert;
  options.key_file = pki.server_key;
  // The secret and client id here are the ones SignIn sends. They are pasted into the JSON
  // unescaped, so they must contain no quotes or backslashes.
  options.config_json = std::string(R"({"client_id": ")") + kClientId + R"(", "client_secret": ")" + secret +
                        R"(", "users": [{"id": "U1", "email": "bench@example.com", "display_name": "Bench",)"
                        R"( "device_id": "bench-device", "device_token": "bench-device-token"}]})";
  nimbrel::bench::ServicesProcess services;
  if (!services.Start(options, &error)) {
    std::fprintf(stderr, "bench_http: %s\n", error.c_str());
    return 1;
  }
  const std::string base = services.BaseUrl();

  Upload upload;
  upload.ca = ca;
  upload.url = base + "/upload/v1/assets";
  upload.token = SignIn(base, ca, secret);
  // A failed sign-in leaves the folder empty too, so the one check below covers both, and it does
  // so before 256 MiB are written for nothing.
  const std::string folder = upload.token.empty() ? "" : RootFolder(base, ca, upload.token);
  const std::string boundary = MakeUploadBoundary();
  upload.content_type = "multipart/mixed; boundary=\"" + boundary + "\"";
  upload.body = dir / "upload-body.bin";
  if (folder.empty() || !WriteUploadBody(upload.body, boundary, folder, kUploadBytes)) {
    std::fprintf(stderr, "bench_http: no sign-in, root folder or upload body\n");
    return 1;
  }
  // Taken from the file, since kUploadBytes leaves out the multipart framing.
  upload.body_size = fs::file_size(upload.body);

  int failures = 0;
  std::vector<double> ours_s, anchor_s, ours_rss, anchor_rss;
  for (int run = 0; run < kUploadRuns; ++run) {
    for (int side = 0; side < 2; ++side) {
      // Run 0 goes ours then anchor, run 1 anchor then ours, and so on.
      const bool ours = (side == 0) == (run % 2 == 0);
      // Reset before each upload, so that the peak read after it belongs to that side alone.
      nimbrel::bench::ResetPeakRss();
      const Clock::time_point start = Clock::now();
      // Time and peak are recorded even when the upload failed, which keeps entry i of both sides
      // from the same run.
      const bool ok = ours ? OursUpload(upload) : AnchorUpload(upload);
      (ours ? ours_s : anchor_s).push_back(Seconds(start));
      (ours ? ours_rss : anchor_rss).push_back(nimbrel::bench::PeakRssMiB());
      if (!ok) {
        std::fprintf(stderr, "bench_http: %s upload failed\n", ours ? "our" : "the anchor's");
        ++failures;
      }
      // Outside the timed part. Without it, ten uploads could pile up some 2.5 GiB in the state
      // directory.
      RemoveStoredAssets(options.state_dir);
    }
  }
  nimbrel::bench::PrintComparison("http upload 256 MiB", ours_s, anchor_s, "s", 3);
  nimbrel::bench::PrintComparison("http upload 256 MiB peak RSS", ours_rss, anchor_rss, "MiB", 1);

  const std::string url = base + "/update/v1/check";
  // Outlives all rounds, so only the anchor's first connections lack a session to resume.
  SessionShare share;
  std::vector<double> ours_ms, anchor_ms, reuse_ms;
  // A batch of 200 taking 0.5 s gives 0.5 * 1000 / 200 = 2.5 ms for each GET.
  auto per_get_ms = [](Clock::time_point since) { return Seconds(since) * 1000 / kGetsPerRound; };
  for (int round = 0; round < kGetRounds; ++round) {
    for (int side = 0; side < 3; ++side) {
      // Rotates the order: 0 1 2 in round 0, 1 2 0 in round 1, 2 0 1 in round 2, so no side always
      // goes first.
      const int which = (side + round) % 3;
      const Clock::time_point start = Clock::now();
      if (which == 0) {
        failures += OursGets(url, kGetsPerRound);
        ours_ms.push_back(per_get_ms(start));
      } else if (which == 1) {
        failures += AnchorGets(url, ca, share.share, false, kGetsPerRound);
        anchor_ms.push_back(per_get_ms(start));
      } else {
        // The handle is new in each round, so one handshake is spread over the 200 GETs.
        failures += AnchorGets(url, ca, nullptr, true, kGetsPerRound);
        reuse_ms.push_back(per_get_ms(start));
      }
    }
  }
  nimbrel::bench::PrintComparison("http small GET", ours_ms, anchor_ms, "ms", 3);
  nimbrel::bench::PrintComparison("http small GET vs a kept connection (information)", ours_ms, reuse_ms, "ms", 3);
  if (failures) std::fprintf(stderr, "bench_http: %d requests failed\n", failures);

  // Stopped before the removal below, because its state, certificate and key lie in that
  // directory.
  services.Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Uploads and GETs share the count, so one failed request is enough for a non-zero exit, though
  // the figures are still printed.
  return failures ? 1 : 0;
}
