// nimbrel-pki OUTDIR: writes ca.pem, server.pem and server-key.pem for a
// loopback TLS server into OUTDIR and prints their paths.
#include <cstdio>
#include <string>

#include "standins/pki/Pki.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nimbrel-pki OUTDIR\n");
    return 2;
  }
  nimbrel::pki::PkiFiles files;
  std::string error;
  if (!nimbrel::pki::MakePki(argv[1], &files, &error)) {
    std::fprintf(stderr, "nimbrel-pki: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n%s\n%s\n", files.ca_cert.c_str(), files.server_cert.c_str(), files.server_key.c_str());
  return 0;
}
