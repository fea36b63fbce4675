/*
 * Turns a Windows pipe name into the key that identifies the pipe and into the lock and socket
 * paths that stand for it. PipeKey folds and checks the name; ResolvePipeName then gets the
 * private folder and builds a file name from a readable piece and a digest of the key. Spellings
 * that fold to the same key therefore lead to the same files.
 */
#include "platform/pipe/PipeName.h"

#include <openssl/evp.h>
#include <sys/un.h>

#include "platform/pipe/RuntimeFolder.h"
#include "platform/pipe/pipe.h"
#include "platform/text/utf.h"

namespace nimbrel::platform {
namespace {

// Lower case with backslashes, because it is compared with the name after folding.
constexpr std::u16string_view kPrefix = u"\\\\.\\pipe\\";
constexpr size_t kReadablePart = 24;

// Folds ASCII letters only; other letters keep their case and so tell names apart.
char16_t Fold(char16_t c) {
  if (c == u'/') return u'\\';
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c - u'A' + u'a');
  return c;
}

bool BadPart(std::u16string_view part) { return part == u"." || part == u".."; }

std::string DigestHex(const std::string& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < 16 && i < length; ++i) {  // 128 bits are plenty to tell names apart
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

}  // namespace

// For example \\.\PIPE\App/Log folds to \\.\pipe\app\log and gives the key app\log. The key is
// written only on success.
uint32_t PipeKey(std::u16string_view name, std::string* key) {
  std::u16string folded(name.size(), u'\0');
  for (size_t i = 0; i < name.size(); ++i) folded[i] = Fold(name[i]);
  if (folded.compare(0, kPrefix.size(), kPrefix) != 0) return win::ERROR_NOT_SUPPORTED;
  std::u16string_view own = std::u16string_view(folded).substr(kPrefix.size());
  if (own.empty() || own.find(u'\0') != std::u16string_view::npos) return win::ERROR_INVALID_NAME;
  for (size_t start = 0;;) {
    size_t end = own.find(u'\\', start);
    // For the last part end is npos, which substr takes as everything that is left.
    if (BadPart(own.substr(start, end == std::u16string_view::npos ? end : end - start))) {
      return win::ERROR_INVALID_NAME;
    }
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  *key = nimbrel::text::Utf16ToUtf8(own);
  return win::ERROR_SUCCESS;
}

uint32_t ResolvePipeName(std::u16string_view name, PipePath* path) {
  std::string key;
  if (uint32_t error = PipeKey(name, &key); error != win::ERROR_SUCCESS) return error;
  std::string runtime, folder;
  if (uint32_t error = PrivateRuntimeFolder(&runtime); error != win::ERROR_SUCCESS) return error;
  if (uint32_t error = PrivateSubfolder(runtime, "pipe", &folder); error != win::ERROR_SUCCESS) return error;

  std::string readable;
  size_t last = key.rfind('\\');
  // Only the last part is shown, and each byte outside the plain set becomes an underscore, so a
  // non-ASCII letter gives several.
  for (char c : key.substr(last == std::string::npos ? 0 : last + 1)) {
    if (readable.size() == kReadablePart) break;
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    readable.push_back(plain ? c : '_');
  }
  // Happens when the key ends in a backslash.
  if (readable.empty()) readable = "pipe";
  // The digest covers the whole key, so a\log and b\log get different files although both begin
  // with "log-".
  std::string file = folder + "/" + readable + "-" + DigestHex(key);
  // Leaves room for the terminating zero, which PipeListener copies into sun_path along with the
  // path. The lock path is not a socket address and may be longer.
  if (file.size() >= sizeof(sockaddr_un::sun_path)) return win::ERROR_FILENAME_EXCED_RANGE;
  path->key = std::move(key);
  path->lock = file + ".lock";
  path->socket = std::move(file);
  return win::ERROR_SUCCESS;
}

}  // namespace nimbrel::platform
