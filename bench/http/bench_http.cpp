// HTTP transport figures against one loopback TLS 1.2 server:
// - a 256 MiB upload through a synchronous exchange vs the curl program
//   (goal: ratio <= 1.10, and our peak RSS flat);
// - 2,000 small synchronous GETs vs a bare libcurl loop with a fresh easy
//   handle each (goal: ratio <= 1.10).
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "network/http/Win32HttpRequestImpl.h"
#include "standins/pki/Pki.h"
#include "tests/support/RawTlsServer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nimbrel::test::RawConnection;
using nimbrel::test::RawTlsServer;

constexpr uint64_t kUploadBytes = 256ull << 20;
constexpr int kSmallGets = 2000;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Peak resident set since the last reset, in MiB.
double PeakRssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}
double RssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

uint64_t ContentLength(const std::string& head) {
  for (size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string::npos;) {
    pos += 2;
    if (strncasecmp(head.c_str() + pos, "content-length:", 15) == 0)
      return std::strtoull(head.c_str() + pos + 15, nullptr, 10);
  }
  return 0;
}

// Takes the body and answers 201, or answers a small 200 to a GET.
void Sink(RawConnection& c) {
  std::string head = c.ReadHead();
  if (head.empty()) return;
  uint64_t length = ContentLength(head);
  if (length) {
    c.Discard(length);
    c.Send("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  } else {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: text/plain\r\n\r\nhello, world\n");
  }
  c.Close();
}

bool RunCurl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-http-XXXXXX";
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path dir(pattern);
  nimbrel::pki::PkiFiles pki;
  std::string error;
  if (!nimbrel::pki::MakePki(dir / "pki", &pki, &error)) {
    std::fprintf(stderr, "bench_http: %s\n", error.c_str());
    return 1;
  }
  setenv("CURL_CA_BUNDLE", pki.ca_cert.c_str(), 1);

  RawTlsServer::Options options;
  options.cert = pki.server_cert;
  options.key = pki.server_key;
  options.max_tls_version = TLS1_2_VERSION;
  options.lifetime = std::chrono::minutes(10);
  RawTlsServer server({Sink}, options);
  if (!server.ok()) return 1;

  // The upload file, written in pieces so that making it costs no memory.
  const fs::path file = dir / "upload.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (uint64_t done = 0; done < kUploadBytes; done += block.size()) out.write(block.data(), block.size());
  }

  const double rss_before = RssMiB();
  ResetPeakRss();
  auto start = Clock::now();
  auto request = nuvra::network::Win32HttpRequestImpl::Create();
  request->SetUrl(server.Url("/upload"));
  request->SetMethod("PUT");
  request->SetBodyFile(file.string());
  const uint32_t result = request->Send();
  const double ours = Seconds(start);
  const double peak = PeakRssMiB();
  request.reset();
  if (result != 201) std::fprintf(stderr, "bench_http: our upload answered %u\n", result);

  start = Clock::now();
  const bool curl_ok = RunCurl({"curl", "--http1.1", "-sS", "-T", file.string(), "-H", "Expect:", "--cacert",
                                pki.ca_cert.string(), "-o", "/dev/null", server.Url("/upload")});
  const double theirs = Seconds(start);
  if (!curl_ok) std::fprintf(stderr, "bench_http: the curl program failed\n");
  std::printf("http upload: ours %.2f s, curl %.2f s, ratio %.2f\n", ours, theirs, ours / theirs);
  std::printf("http upload: ours peak RSS %.1f MiB during a %.0f MiB upload (%.1f MiB before)\n", peak,
              kUploadBytes / 1048576.0, rss_before);

  // Interleaved rounds, so that a busy machine weighs on both alike.
  const std::string url = server.Url("/small");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int failures = 0;
  double ours_gets = 0, bare_gets = 0;
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    start = Clock::now();
    for (int i = 0; i < kSmallGets / kRounds; ++i) {
      auto get = nuvra::network::Win32HttpRequestImpl::Create();
      get->SetUrl(url);
      if (get->Send() != 200) ++failures;
    }
    ours_gets += Seconds(start);
    start = Clock::now();
    for (int i = 0; i < kSmallGets / kRounds; ++i) {
      CURL* easy = curl_easy_init();
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_CAINFO, pki.ca_cert.c_str());
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
      if (curl_easy_perform(easy) != CURLE_OK) ++failures;
      curl_easy_cleanup(easy);
    }
    bare_gets += Seconds(start);
  }
  std::printf("http small GETs (%d): ours %.2f s, libcurl %.2f s, ratio %.2f%s\n", kSmallGets, ours_gets, bare_gets,
              ours_gets / bare_gets, failures ? " (with failures)" : "");

  server.Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failures || result != 201 || !curl_ok ? 1 : 0;
}
