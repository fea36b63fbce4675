/*
 * Writes a response body to a file opened on the first write; each chunk is either written in full
 * or ends in an exception.
 */
#include "network/http/HttpResponseFileStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/text/utf.h"

namespace nuvra::network {

HttpResponseFileStream::HttpResponseFileStream(std::weak_ptr<HttpRequest> request, const std::u16string& path)
    : HttpStream(std::move(request)), path_(path) {}

HttpResponseFileStream::~HttpResponseFileStream() { Close(); }

bool HttpResponseFileStream::Open() {
  if (fd_ >= 0) return true;
  // O_TRUNC wipes earlier content, so a second open would lose what was written; the base's Write
  // calls Open at most once.
  fd_ = ::open(nimbrel::text::Utf16ToUtf8(path_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd_ >= 0;
}

void HttpResponseFileStream::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint32_t HttpResponseFileStream::WriteImpl(const void* buffer, uint32_t bytes) {
  if (fd_ < 0) throw std::runtime_error("response file not open");
  const char* p = static_cast<const char*>(buffer);
  uint32_t left = bytes;
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too, else the loop could spin.
    if (n <= 0) throw std::runtime_error("response file write failed");
    p += n;
    // If 6 of 10 bytes are taken, the next round writes the other 4.
    left -= static_cast<uint32_t>(n);
  }
  return bytes;
}

}  // namespace nuvra::network
