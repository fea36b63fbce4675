// The test program's own PKI, made once in the private root. Making it also
// points CURL_CA_BUNDLE at its CA, so the HTTP layer trusts it and nothing
// else.
#ifndef NIMBREL_TESTS_SUPPORT_TESTPKI_H_
#define NIMBREL_TESTS_SUPPORT_TESTPKI_H_

#include "standins/pki/Pki.h"
#include "tests/support/RawTlsServer.h"

namespace nimbrel::test {

const pki::PkiFiles& TestPki();
// A second, unrelated PKI (not trusted), for certificate failures.
const pki::PkiFiles& UntrustedPki();

// RawTlsServer options with the test PKI's server certificate.
RawTlsServer::Options TlsOptions();

}  // namespace nimbrel::test

#endif  // NIMBREL_TESTS_SUPPORT_TESTPKI_H_
