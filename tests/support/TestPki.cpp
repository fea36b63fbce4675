/*
 * Makes two separate sets of certificates below the test root, each on first use and then kept,
 * and lets the HTTP layer trust the first one only.
 */
#include "tests/support/TestPki.h"

#include <stdlib.h>

#include <stdexcept>

#include "tests/support/TestEnvironment.h"

namespace nimbrel::test {
namespace {

pki::PkiFiles Make(const char* name) {
  pki::PkiFiles files;
  std::string error;
  // Throwing leaves the caller's static uninitialised, so the next call tries again.
  if (!pki::MakePki(TestRoot() / name, &files, &error)) throw std::runtime_error("test PKI: " + error);
  return files;
}

}  // namespace

const pki::PkiFiles& TestPki() {
  static const pki::PkiFiles files = [] {
    pki::PkiFiles f = Make("pki");
    // Part of the static's initialiser, so it is set once, before any caller gets the files;
    // TlsOptions() relies on this too.
    setenv("CURL_CA_BUNDLE", f.ca_cert.c_str(), 1);
    return f;
  }();
  return files;
}

const pki::PkiFiles& UntrustedPki() {
  static const pki::PkiFiles files = Make("pki-untrusted");
  return files;
}

RawTlsServer::Options TlsOptions() {
  RawTlsServer::Options o;
  o.cert = TestPki().server_cert;
  o.key = TestPki().server_key;
  return o;
}

}  // namespace nimbrel::test
