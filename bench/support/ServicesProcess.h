// The services stand-in as a process of its own, as the demo runs it, so
// that a benchmark's client and server do not share a process: started with
// a configuration file, its base URL read from its first line of output,
// ended with SIGTERM by the destructor.
#ifndef NIMBREL_BENCH_SUPPORT_SERVICESPROCESS_H_
#define NIMBREL_BENCH_SUPPORT_SERVICESPROCESS_H_

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace nimbrel::bench {

// The TLS every comparison runs on: TLS 1.2 with one cipher on both sides.
// The cipher suits the EC key the PKI stand-in makes.
constexpr char kBenchCipher[] = "ECDHE-ECDSA-AES256-GCM-SHA384";

struct ServicesProcessOptions {
  std::filesystem::path program;  // nimbrel-services
  std::filesystem::path state_dir;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  std::string config_json;  // written beside the state folder
  std::string tls12_ciphers = kBenchCipher;
};

class ServicesProcess {
 public:
  ServicesProcess() = default;
  ~ServicesProcess();
  ServicesProcess(const ServicesProcess&) = delete;
  ServicesProcess& operator=(const ServicesProcess&) = delete;

  // Starts it and waits for its URL; false with `error` when it did not come.
  bool Start(const ServicesProcessOptions& options, std::string* error);
  // SIGTERM and the wait for its end.
  void Stop();

  // "https://127.0.0.1:PORT"
  const std::string& BaseUrl() const { return base_url_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string base_url_;
};

// <the benchmark's build folder>/bin, where the stand-in programs are.
std::filesystem::path BuildBinDir();

}  // namespace nimbrel::bench

#endif  // NIMBREL_BENCH_SUPPORT_SERVICESPROCESS_H_
