// nimbrel-services --port N --state DIR --cert PEM --key PEM [--config FILE]
//                  [--tls12-ciphers LIST]
// Serves until SIGTERM or SIGINT; the first line on standard output is the
// server's base URL, so a script can start it and read where it listens.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "standins/services/ServicesServer.h"

int main(int argc, char** argv) {
  using nimbrel::services::ServicesConfig;
  using nimbrel::services::ServicesOptions;
  using nimbrel::services::ServicesServer;

  CLI::App app{"Stand-in for the storage, identity, update and messaging services"};
  ServicesOptions options;
  std::string state_dir;
  std::string cert;
  std::string key;
  std::string config_file;
  app.add_option("--port", options.port, "port on 127.0.0.1 (0: any free one)")->default_val(0);
  app.add_option("--state", state_dir, "folder for the stored assets")->required();
  app.add_option("--cert", cert, "PEM server certificate")->required()->check(CLI::ExistingFile);
  app.add_option("--key", key, "PEM private key")->required()->check(CLI::ExistingFile);
  app.add_option("--config", config_file, "JSON configuration")->check(CLI::ExistingFile);
  app.add_option("--tls12-ciphers", options.tls12_ciphers,
                 "speak TLS 1.2 only, with this OpenSSL cipher list (for benchmarks)");
  CLI11_PARSE(app, argc, argv);
  options.state_dir = state_dir;
  options.cert_file = cert;
  options.key_file = key;
  std::string error;
  if (!config_file.empty() && !ServicesConfig::Load(config_file, &options.config, &error)) {
    std::cerr << "nimbrel-services: " << error << "\n";
    return 2;
  }

  // Block the stop signals before any thread exists, so that every thread
  // inherits the mask and only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ServicesServer server(std::move(options));
  if (!server.Start(&error)) {
    std::cerr << "nimbrel-services: " << error << "\n";
    return 1;
  }
  std::cout << server.BaseUrl() << std::endl;
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.Stop();
  return 0;
}
