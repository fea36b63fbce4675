#include "platform/winhttp/TlsShare.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace win::internal {

namespace {

// libcurl's own defaults for the trusted file and folder, as it would use
// them without being told.
struct CaDefaults {
  std::string file, folder;
};

const CaDefaults& Defaults() {
  static const CaDefaults defaults = [] {
    CaDefaults d;
    if (CURL* easy = curl_easy_init()) {
      char* text = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &text) == CURLE_OK && text) d.file = text;
      text = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &text) == CURLE_OK && text) d.folder = text;
      curl_easy_cleanup(easy);
    }
    return d;
  }();
  return defaults;
}

// What tells that a file was replaced or written since it was read.
struct FileStamp {
  std::string path;
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};

  bool operator==(const FileStamp& o) const {
    return path == o.path && present == o.present && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

FileStamp StampOf(const std::string& path) {
  FileStamp s;
  s.path = path;
  struct stat st {};
  if (!path.empty() && stat(path.c_str(), &st) == 0) {
    s.present = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modified = st.st_mtim;
    s.changed = st.st_ctim;
  }
  return s;
}

}  // namespace

std::shared_ptr<TlsShare> TlsShare::Current() {
  static std::mutex mu;
  static std::shared_ptr<TlsShare> current;
  static FileStamp current_stamp;

  const CaDefaults& defaults = Defaults();
  const char* env = std::getenv("CURL_CA_BUNDLE");
  // Stamped before reading: a change while it is read is seen next time.
  const FileStamp stamp = StampOf(env && *env ? std::string(env) : defaults.file);
  std::lock_guard<std::mutex> lock(mu);
  if (current && stamp == current_stamp) return current;
  current.reset();
  if (!stamp.present) return nullptr;

  std::shared_ptr<TlsShare> next(new TlsShare);
  next->store_ = X509_STORE_new();
  next->share_ = curl_share_init();
  if (!next->store_ || !next->share_ || X509_STORE_load_file(next->store_, stamp.path.c_str()) != 1 ||
      (!defaults.folder.empty() && X509_STORE_load_path(next->store_, defaults.folder.c_str()) != 1))
    return nullptr;
  // As libcurl sets up its own store: a trusted certificate ends a chain
  // even when it is not a root.
  X509_STORE_set_flags(next->store_, X509_V_FLAG_PARTIAL_CHAIN);
  CURLSH* share = next->share_;
  if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &TlsShare::Lock) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &TlsShare::Unlock) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_USERDATA, next.get()) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
    return nullptr;
  current = std::move(next);
  current_stamp = stamp;
  return current;
}

TlsShare::~TlsShare() {
  if (share_) curl_share_cleanup(share_);
  if (store_) X509_STORE_free(store_);
}

CURLcode TlsShare::Apply(CURL* easy) {
  CURLcode c = curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  // libcurl reads no file of its own; the context gets this store.
  if (c == CURLE_OK) c = curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  if (c == CURLE_OK) c = curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (c == CURLE_OK) c = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &TlsShare::OnSslContext);
  if (c == CURLE_OK) c = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  return c;
}

CURLcode TlsShare::OnSslContext(CURL*, void* ssl_ctx, void* self) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<TlsShare*>(self)->store_);
  return CURLE_OK;
}

void TlsShare::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<TlsShare*>(self)->locks_[data].lock();
}

void TlsShare::Unlock(CURL*, curl_lock_data data, void* self) { static_cast<TlsShare*>(self)->locks_[data].unlock(); }

}  // namespace win::internal
