// A throw-away public-key infrastructure for loopback TLS: one CA and one
// server certificate for "localhost", 127.0.0.1 and ::1, made fresh at run
// time (EC P-256, valid from an hour ago for 30 days). Nothing is built in:
// every call makes new keys.
#ifndef NIMBREL_STANDINS_PKI_PKI_H_
#define NIMBREL_STANDINS_PKI_PKI_H_

#include <filesystem>
#include <string>

namespace nimbrel::pki {

struct PkiFiles {
  std::filesystem::path ca_cert;      // ca.pem: what clients trust
  std::filesystem::path server_cert;  // server.pem: the server's certificate
  std::filesystem::path server_key;   // server-key.pem (0600): its private key
};

// Writes the three PEM files into `dir` (created when missing), replacing
// files of the same names. The CA's private key is never written: it signs
// the server certificate and is dropped. False with a reason in `error`.
bool MakePki(const std::filesystem::path& dir, PkiFiles* files, std::string* error);

}  // namespace nimbrel::pki

#endif  // NIMBREL_STANDINS_PKI_PKI_H_
