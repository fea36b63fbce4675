/*
 * Runs the HTTPS server with its routes on a thread of its own. Start goes from the fault rules
 * and the certificate to the port, then to the addresses, the state and the routes that depend on
 * it, and returns once the server is listening. What is needed only while serving sits in Impl,
 * which Stop takes down; the log, the fault script and the state belong to the outer object and
 * stay readable afterwards. The routes hold plain pointers into that outer object.
 */
#include "standins/services/ServicesServer.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "standins/services/AssetRoutes.h"
#include "standins/services/IdentityRoutes.h"
#include "standins/services/ProductRoutes.h"
#include "standins/services/Router.h"
#include "standins/services/SendRoutes.h"
#include "standins/services/StopSignal.h"
#include "standins/services/StorageRoutes.h"
#include "standins/services/TlsSessionCache.h"
#include "standins/services/WorkspaceRoutes.h"

namespace nimbrel::services {

// Members are destroyed in reverse order, so their order here matters. The thread must have been
// joined before that, as Stop does, because destroying a joinable std::thread ends the process.
struct ServicesServer::Impl {
  explicit Impl(const ServicesOptions& options) : server(options.cert_file.c_str(), options.key_file.c_str()) {}

  TlsSessionCache sessions;  // first in, last out: it outlives the connections
  httplib::SSLServer server;
  StopSignal stop;
  std::unique_ptr<Router> router;
  std::unique_ptr<StorageRoutes> storage;
  std::unique_ptr<SendRoutes> send;
  std::unique_ptr<AssetRoutes> assets;
  std::unique_ptr<IdentityRoutes> identity;
  std::unique_ptr<ProductRoutes> product;
  std::unique_ptr<WorkspaceRoutes> workspace;
  std::thread thread;
};

ServicesServer::ServicesServer(ServicesOptions options) : options_(std::move(options)) {}

ServicesServer::~ServicesServer() { Stop(); }

std::string ServicesServer::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string ServicesServer::SuccessPage() const { return ExpandBase(options_.config.success_page, BaseUrl()); }

bool ServicesServer::Start(std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error) *error = message;
    impl_.reset();
    port_ = 0;
    return false;
  };
  if (impl_ || state_) return fail("already started");
  // Parsed before anything is created or bound, so a bad rule fails early with the parser's
  // message. The rules are added only when the routes are in place.
  std::vector<Fault> faults;
  if (!options_.config.faults_json.empty() &&
      !FaultScript::ParseRules(options_.config.faults_json, &faults, error)) {
    return false;
  }

  impl_ = std::make_unique<Impl>(options_);
  httplib::SSLServer& server = impl_->server;
  // The constructor loads the certificate and key but cannot return a failure; this is where it
  // shows.
  if (!server.is_valid()) return fail("cannot load the certificate or key");
  if (!impl_->sessions.Install(server.ssl_context())) return fail("cannot set up the TLS session cache");
  if (!options_.tls12_ciphers.empty()) {
    // OpenSSL's cipher list call does not govern TLS 1.3, which has its own suites. Both version
    // bounds are therefore set to 1.2, so that the list decides the cipher.
    SSL_CTX* ctx = server.ssl_context();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
      return fail("cannot limit TLS to version 1.2");
    }
    if (SSL_CTX_set_cipher_list(ctx, options_.tls12_ciphers.c_str()) != 1) {
      return fail("no TLS 1.2 cipher in \"" + options_.tls12_ciphers + "\"");
    }
  }
  // Before binding, since accepted sockets inherit it from the listener:
  // headers and body leave in separate writes, and without it each answer
  // would wait out the peer's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  // The port decides every address handed out, so it comes first.
  if (options_.port == 0) {
    port_ = server.bind_to_any_port("127.0.0.1");
  } else if (server.bind_to_port("127.0.0.1", options_.port)) {
    port_ = options_.port;
  }
  // Covers both ways of binding: a negative result for any port, and a `port_` left at 0 when the
  // requested port could not be had.
  if (port_ <= 0) return fail("cannot bind 127.0.0.1:" + std::to_string(options_.port));

  // BaseUrl reads `port_`, so this gives a usable address only after the bind.
  const std::string base = BaseUrl();
  // Three steps in this order: defaults, then the configured overrides, then "{base}" expanded in
  // both alike.
  bases_ = ServicesConfig::DefaultBases();
  for (const auto& [key, value] : options_.config.bases) bases_[key] = value;
  for (auto& [key, value] : bases_) value = ExpandBase(value, base);
  // Held locally until Prepare succeeds, so `state_` is never set to a state whose folder is not
  // ready.
  auto state = std::make_unique<ServicesState>(options_.config, options_.state_dir, base);
  if (!state->Prepare(error)) return fail(error ? *error : "cannot prepare the state folder");
  state_ = std::move(state);
  workspaces_ = std::make_unique<Workspaces>(options_.config, options_.state_dir);

  impl_->router = std::make_unique<Router>(&log_, &faults_, &impl_->stop);
  impl_->storage = std::make_unique<StorageRoutes>(state_.get(), bases_);
  impl_->send = std::make_unique<SendRoutes>(state_.get());
  impl_->assets = std::make_unique<AssetRoutes>(state_.get());
  impl_->identity = std::make_unique<IdentityRoutes>(state_.get(), SuccessPage());
  impl_->product = std::make_unique<ProductRoutes>(state_.get());
  impl_->storage->Register(impl_->router.get());
  impl_->send->Register(impl_->router.get());
  impl_->assets->Register(impl_->router.get());
  impl_->identity->Register(impl_->router.get());
  impl_->product->Register(impl_->router.get());
  impl_->workspace = std::make_unique<WorkspaceRoutes>(workspaces_.get(), base);
  impl_->workspace->Register(impl_->router.get());
  // Comes after the last Register, because Install closes each method with a route that answers
  // 404.
  impl_->router->Install(&server);
  server.set_read_timeout(30);
  server.set_write_timeout(30);
  server.set_keep_alive_max_count(100);
  // Stalled answers hold a worker each; leave room for the others.
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  for (auto& fault : faults) faults_.Add(std::move(fault));

  // Tells the loop below that listening ended before it was seen running; without it that loop
  // would wait forever. The thread holds its own share of the flag.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  impl_->thread = std::thread([&server, finished] {
    // Writes to a peer that is gone must fail with EPIPE, not end the process;
    // the workers inherit this mask from the thread that makes them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Blocks this thread until the server is stopped or fails to listen.
    server.listen_after_bind();
    finished->store(true);
  });
  // Stop must find the server running, else it would not end the listener.
  while (!server.is_running()) {
    if (finished->load()) {
      // Joined first, since `fail` destroys Impl and with it the thread object.
      impl_->thread.join();
      return fail("the server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The count is read from the server's TLS context, which goes away with Impl, so it is 0 before
// Start and after Stop.
long ServicesServer::ResumedSessions() const {
  return impl_ ? TlsSessionCache::Resumed(impl_->server.ssl_context()) : 0;
}

void ServicesServer::Stop() {
  if (!impl_) return;
  // Raised first so that workers held in a scripted wait can finish; otherwise the join below
  // would have to sit those waits out.
  impl_->stop.Raise();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // An empty `impl_` makes a further Stop, such as the destructor's, return at once.
  impl_.reset();
}

}  // namespace nimbrel::services
