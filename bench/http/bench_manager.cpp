// Request-manager figures against one loopback TLS 1.2 server:
// - 1,000 small asynchronous requests, 16 and then 2 outstanding, each
//   completion sending the next: requests per second, and the latency from
//   the end of the exchange on the worker to the completion on the owner
//   thread (p50, p99); beside it, the same exchanges from 8 plain threads.
// - cancel of a stalled upload: from CHttpRequest::Cancel to the completion
//   on the owner thread (goal < 50 ms).
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "identity/COrviaDataManager.h"
#include "network/CHttpRequest.h"
#include "network/CHttpRequestManager.h"
#include "network/CHttpRequestObserver.h"
#include "network/http/Win32HttpRequestImpl.h"
#include "platform/user/user.h"
#include "standins/pki/Pki.h"
#include "tests/support/RawTlsServer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nimbrel::test::RawConnection;
using nimbrel::test::RawTlsServer;

constexpr int kRequests = 1000;
constexpr int kCancelRuns = 20;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void Answer(RawConnection& c) {
  std::string head = c.ReadHead();
  if (head.empty()) return;
  if (head.rfind("PUT /stall", 0) == 0) {
    c.Stall(60000);
    return;
  }
  c.Send("HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: text/plain\r\n\r\nhello, world\n");
  c.Close();
}

// Notes when the exchange ends on the worker, and still relays progress.
class EndStamp : public CHttpRequestObserver {
 public:
  void OnCompleted(const std::shared_ptr<nuvra::network::HttpRequest>&) override {
    ended.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  }
  std::atomic<Clock::rep> ended{0};
};

struct Run {
  std::string url;
  int sent = 0;
  int done = 0;
  int failed = 0;
  std::vector<double> hand_back_ms;
  std::vector<double> owner_ms;  // inside the callback, the next send included
  std::vector<std::unique_ptr<CHttpRequest>> requests;
  std::vector<std::shared_ptr<EndStamp>> stamps;

  void SendNext() {
    if (sent == kRequests) return;
    auto r = std::make_unique<CHttpRequest>();
    r->SetURL(url);
    auto stamp = std::make_shared<EndStamp>();
    r->GetRequest()->SetObserver(stamp);
    r->SetCompletionCallback(&Run::OnDone, this, reinterpret_cast<void*>(static_cast<intptr_t>(sent)));
    CHttpRequest* raw = r.get();
    requests[sent] = std::move(r);
    stamps[sent] = stamp;
    ++sent;
    if (raw->Send(1) != 200) {
      ++failed;
      ++done;
    }
  }
  static void OnDone(uint32_t result, CHttpRequest*, void* self, void* index) {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    auto* run = static_cast<Run*>(self);
    const auto i = static_cast<size_t>(reinterpret_cast<intptr_t>(index));
    const Clock::rep ended = run->stamps[i]->ended.load(std::memory_order_acquire);
    if (ended != 0) run->hand_back_ms.push_back(Ms(Clock::duration(now - ended)));
    if (result != 200) ++run->failed;
    ++run->done;
    run->SendNext();
    run->owner_ms.push_back(Ms(Clock::now().time_since_epoch() - Clock::duration(now)));
  }
};

struct CancelRun {
  bool done = false;
  uint32_t result = 0;
  Clock::time_point at;
  std::atomic<uint64_t> progress_calls{0};
  static void OnDone(uint32_t result, CHttpRequest*, void* self, void*) {
    auto* run = static_cast<CancelRun*>(self);
    run->at = Clock::now();
    run->result = result;
    run->done = true;
  }
  static void OnProgress(uint32_t, CHttpRequest*, void* self) {
    static_cast<CancelRun*>(self)->progress_calls.fetch_add(1, std::memory_order_relaxed);
  }
};

void PumpUntil(const std::function<bool()>& done) {
  while (!done()) win::PumpMessages(1);
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-manager-XXXXXX";
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path dir(pattern);
  // The registry (proxy settings, data-manager configuration) stays private.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
    fs::create_directories(dir / name);
    fs::permissions(dir / name, fs::perms::owner_all);
    setenv(name, (dir / name).c_str(), 1);
  }
  setenv("BREVANT_MACHINE_REGISTRY", (dir / "machine.sqlite").c_str(), 1);
  nimbrel::pki::PkiFiles pki;
  std::string error;
  if (!nimbrel::pki::MakePki(dir / "pki", &pki, &error)) {
    std::fprintf(stderr, "bench_manager: %s\n", error.c_str());
    return 1;
  }
  setenv("CURL_CA_BUNDLE", pki.ca_cert.c_str(), 1);

  RawTlsServer::Options options;
  options.cert = pki.server_cert;
  options.key = pki.server_key;
  options.max_tls_version = TLS1_2_VERSION;
  options.lifetime = std::chrono::minutes(10);
  RawTlsServer server({Answer}, options);
  if (!server.ok()) return 1;

  CHttpRequestManager::GetInstance();  // this thread owns the queue
  // As in the program, the data manager and the registry are up before the
  // first request; one exchange warms the TLS and registry paths.
  COrviaDataManager::GetInstance();
  {
    CHttpRequest warm;
    warm.SetURL(server.Url("/warm"));
    if (warm.Send(0) != 200) return 1;
  }

  // 1. Small asynchronous requests through the manager: enough outstanding
  // to keep the 8 workers busy, then few enough that completions rarely
  // wait for one another on the owner thread.
  for (int window : {16, 2}) {
    Run run;
    run.url = server.Url("/small");
    run.requests.resize(kRequests);
    run.stamps.resize(kRequests);
    const auto start = Clock::now();
    for (int i = 0; i < window; ++i) run.SendNext();
    PumpUntil([&] { return run.done == kRequests; });
    const double seconds = Ms(Clock::now() - start) / 1000.0;
    std::printf("manager: %d asynchronous GETs, %2d outstanding: %.0f requests/s (%d failed)\n", kRequests, window,
                kRequests / seconds, run.failed);
    std::printf("         worker end -> owner callback: p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu samples);"
                " owner time per completion p50 %.3f ms, p99 %.3f ms\n",
                Percentile(run.hand_back_ms, 0.50), Percentile(run.hand_back_ms, 0.99),
                Percentile(run.hand_back_ms, 1.0), run.hand_back_ms.size(), Percentile(run.owner_ms, 0.50),
                Percentile(run.owner_ms, 0.99));
  }

  // Beside it: the bare exchanges from 8 threads, no manager.
  {
    std::atomic<int> next{0}, failed{0};
    const std::string url = server.Url("/small");
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        while (next.fetch_add(1) < kRequests) {
          auto request = nuvra::network::Win32HttpRequestImpl::Create();
          request->SetUrl(url);
          if (request->Send() != 200) ++failed;
        }
      });
    for (auto& t : threads) t.join();
    const double seconds = Ms(Clock::now() - start) / 1000.0;
    std::printf("bare:    %d synchronous GETs on 8 threads: %.0f requests/s (%d failed)\n", kRequests,
                kRequests / seconds, failed.load());
  }

  // 2. Cancel of a stalled upload.
  {
    std::string body(64 << 20, 'u');
    std::vector<double> latencies;
    int wrong = 0;
    for (int i = 0; i < kCancelRuns; ++i) {
      CancelRun run;
      CHttpRequest request;
      request.SetURL(server.Url("/stall"));
      request.SetMethod("PUT");
      request.SetBodyData(body.data(), body.size());
      request.SetProgressCallback(&CancelRun::OnProgress, &run);
      request.SetCompletionCallback(&CancelRun::OnDone, &run, nullptr);
      if (request.Send(1) != 200) return 1;
      // Stalled: the socket buffers are full and progress has stopped.
      uint64_t seen = 0;
      for (;;) {
        win::PumpMessages(100);
        const uint64_t now = run.progress_calls.load();
        if (now != 0 && now == seen) break;
        seen = now;
      }
      const auto cancelled = Clock::now();
      request.Cancel();
      PumpUntil([&] { return run.done; });
      latencies.push_back(Ms(run.at - cancelled));
      if (run.result != 1001) ++wrong;
    }
    std::printf("cancel:  stalled 64 MiB upload, Cancel -> owner callback: p50 %.3f ms, max %.3f ms over %d runs "
                "(goal < 50 ms; %d not 1001)\n",
                Percentile(latencies, 0.5), Percentile(latencies, 1.0), kCancelRuns, wrong);
  }

  CHttpRequestManager::GetInstance()->Shutdown();
  server.Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
