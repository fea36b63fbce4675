// The stand-in for the maker's storage REST API, identity service, update
// service, in-product-messaging service and workspace service: one HTTPS
// server on 127.0.0.1.
// Tests run it in-process:
//
//   ServicesOptions options;
//   options.state_dir = dir; options.cert_file = cert; options.key_file = key;
//   options.config.client_secret = secret; options.config.users = {...};
//   ServicesServer server(std::move(options));
//   ASSERT_TRUE(server.Start(&error));
//   ... server.StorageApiBase(), server.log(), server.faults(), server.state() ...
//
// The routes and what each checks and answers are listed in README.md.
#ifndef NIMBREL_STANDINS_SERVICES_SERVICESSERVER_H_
#define NIMBREL_STANDINS_SERVICES_SERVICESSERVER_H_

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "standins/services/FaultScript.h"
#include "standins/services/RequestLog.h"
#include "standins/services/ServicesConfig.h"
#include "standins/services/ServicesState.h"
#include "standins/services/Workspaces.h"

namespace nimbrel::services {

struct ServicesOptions {
  int port = 0;  // 0: an ephemeral port
  std::filesystem::path state_dir;  // asset bytes and uploads in progress
  std::filesystem::path cert_file;  // PEM server certificate (chain)
  std::filesystem::path key_file;   // PEM private key
  // When set, the server speaks TLS 1.2 only, with this OpenSSL cipher list
  // (say "ECDHE-ECDSA-AES256-GCM-SHA384", which needs an EC key), so that
  // benchmarks compare clients on one protocol and cipher. Empty: OpenSSL's
  // defaults.
  std::string tls12_ciphers;
  ServicesConfig config;
};

class ServicesServer {
 public:
  explicit ServicesServer(ServicesOptions options);
  // Stops the server when it runs.
  ~ServicesServer();
  ServicesServer(const ServicesServer&) = delete;
  ServicesServer& operator=(const ServicesServer&) = delete;

  // Binds 127.0.0.1, loads the certificate and the configured faults and
  // starts serving on a thread of its own. Once only.
  bool Start(std::string* error);
  // Ends scripted waits, closes the listener, waits for the threads.
  void Stop();

  int port() const { return port_; }
  // "https://127.0.0.1:PORT", no trailing "/".
  std::string BaseUrl() const;
  // Addresses the library is configured with.
  std::string StorageApiBase() const { return BaseUrl() + "/api"; }
  std::string IdentityHost() const { return BaseUrl(); }
  std::string UpdateUrl() const { return BaseUrl() + "/update/v1/check"; }
  std::string MessagingBase() const { return BaseUrl() + "/ipm/"; }
  std::string SuccessPage() const;
  // The discovery answer, "{base}" expanded (valid after Start).
  const std::map<std::string, std::string>& bases() const { return bases_; }

  // TLS handshakes that resumed an earlier session, while the server runs.
  long ResumedSessions() const;

  RequestLog& log() { return log_; }
  FaultScript& faults() { return faults_; }
  // Valid after a successful Start.
  ServicesState& state() { return *state_; }
  Workspaces& workspaces() { return *workspaces_; }

 private:
  struct Impl;

  ServicesOptions options_;
  int port_ = 0;
  std::map<std::string, std::string> bases_;
  RequestLog log_;
  FaultScript faults_;
  std::unique_ptr<ServicesState> state_;
  std::unique_ptr<Workspaces> workspaces_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_SERVICESSERVER_H_
