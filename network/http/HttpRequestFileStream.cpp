/*
 * Feeds a regular file to the base stream as a request body: the constructor opens and measures
 * it, and ReadImpl hands out chunks until the base's total is reached.
 */
#include "network/http/HttpRequestFileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/text/utf.h"

namespace nuvra::network {

HttpRequestFileStream::HttpRequestFileStream(std::weak_ptr<HttpRequest> request, const std::u16string& path)
    : HttpStream(std::move(request)), path_(path) {
  SetOpen(Open());
  struct stat st;
  // Measuring the descriptor rather than the path ties the size to the file that will be read,
  // even if the path is replaced meanwhile.
  if (IsOpen() && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    SetTotal(static_cast<uint64_t>(st.st_size));
  } else {
    Close();
    SetOpen(false);
    failed_ = true;
  }
}

HttpRequestFileStream::~HttpRequestFileStream() { Close(); }

bool HttpRequestFileStream::Open() {
  if (fd_ >= 0) return true;
  fd_ = ::open(nimbrel::text::Utf16ToUtf8(path_).c_str(), O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

void HttpRequestFileStream::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint32_t HttpRequestFileStream::ReadImpl(void* buffer, uint32_t wanted) {
  if (fd_ < 0) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, buffer, wanted);
    // Zero means end of file, so a file that shrank ends early.
    if (n >= 0) return static_cast<uint32_t>(n);
    if (errno != EINTR) throw std::runtime_error("body file read failed");
  }
}

}  // namespace nuvra::network
