/*
 * Makes a throwaway certificate authority and a server certificate for localhost signed by it, and
 * stores both certificates and the server's key as PEM files. MakePki drives the helpers in a
 * fixed order: keys, then the CA with its extensions and signature, then the server certificate,
 * which takes its issuer name and key identifier from the finished CA, then the files. The CA key
 * is never written and is freed on return, so every call yields a new CA that clients have to load
 * again.
 */
#include "standins/pki/Pki.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <system_error>

namespace nimbrel::pki {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Starts an hour in the past, so that a peer whose clock runs slightly behind does not see a
// certificate that is not valid yet.
constexpr long kNotBeforeSeconds = -3600;
constexpr long kValidSeconds = 30L * 24 * 3600;

Key NewKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// The subject must already have its public key, since "hash" is computed from it, and
// "keyid:always" copies the issuer's subject key identifier, which must therefore be added first.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // Position -1 appends. X509_add_ext stores a copy, so the extension is freed here either way.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Returns an unsigned certificate without issuer or extensions; the caller adds these and then
// signs. Null on failure: once ok is false, the remaining setters are skipped.
Cert NewCert(EVP_PKEY* key, const char* common_name) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clears the top bit, so a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  ok = ok && X509_set_version(cert.get(), 2) == 1;
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), kNotBeforeSeconds) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) != nullptr;
  ok = ok && X509_set_pubkey(cert.get(), key) == 1;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("Nimbrel Test"), -1, -1, 0) == 1;
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1;
  return ok ? std::move(cert) : nullptr;
}

// Writes to a temporary name beside the target and renames it at the end, so a reader of path
// finds the old file or the complete new one.
bool WritePem(const std::filesystem::path& path, mode_t mode, bool (*write)(BIO*, void*), void* object) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL insists on a new file, hence the unlink before it: mode applies only on creation, and a
  // leftover file would keep its old permissions.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    return false;
  }
  // With BIO_CLOSE the BIO owns f and closes it, and f in turn owns fd; only if no BIO was made is
  // f closed by hand.
  std::unique_ptr<BIO, Free> bio(BIO_new_fp(f, BIO_CLOSE));
  if (!bio) {
    std::fclose(f);
    return false;
  }
  // The flush brings out buffered write errors while the rename can still be called off.
  bool ok = write(bio.get(), object) && BIO_flush(bio.get()) == 1;
  bio.reset();
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool WriteCert(BIO* bio, void* cert) { return PEM_write_bio_X509(bio, static_cast<X509*>(cert)) == 1; }
bool WriteKey(BIO* bio, void* key) {
  return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

bool MakePki(const std::filesystem::path& dir, PkiFiles* files, std::string* error) {
  auto fail = [error](const char* what) {
    if (error) *error = what;
    return false;
  };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create the folder");

  Key ca_key = NewKey();
  Key server_key = NewKey();
  if (!ca_key || !server_key) return fail("key generation failed");

  Cert ca = NewCert(ca_key.get(), "Nimbrel Test CA");
  if (!ca || X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1) return fail("CA certificate");
  // Extensions go in before X509_sign, because the signature covers them. pathlen:0 lets this CA
  // sign server certificates but no further CA below it. X509_sign answers the signature's size,
  // so 0 is the failure.
  if (!AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0)
    return fail("CA certificate signing");

  Cert server = NewCert(server_key.get(), "localhost");
  if (!server || X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) != 1)
    return fail("server certificate");
  if (!AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
      !AddExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0)
    return fail("server certificate signing");

  PkiFiles out{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  // The private key gets 0600, readable by its owner only, as it is stored without a passphrase.
  if (!WritePem(out.ca_cert, 0644, WriteCert, ca.get()) || !WritePem(out.server_cert, 0644, WriteCert, server.get()) ||
      !WritePem(out.server_key, 0600, WriteKey, server_key.get()))
    return fail("cannot write the PEM files");
  // Set only after all three files are in place; on failure the caller's struct stays untouched.
  if (files) *files = out;
  return true;
}

}  // namespace nimbrel::pki
