// A multipart/mixed body read as it arrives, in pieces of any size, so that no
// body is ever held whole. It checks the framing: the body opens with the
// boundary that the Content-Type names, every part has a header block ending
// in an empty line, every delimiter line is CRLF "--" boundary followed by
// CRLF or by the closing "--", and nothing but an optional CRLF follows the
// close. What the parts hold is for the PartHandler to judge.
#ifndef NIMBREL_STANDINS_SERVICES_MULTIPARTREADER_H_
#define NIMBREL_STANDINS_SERVICES_MULTIPARTREADER_H_

#include <cstddef>
#include <string>
#include <vector>

namespace nimbrel::services {

// One header line of a part: the raw line without its CRLF, and the name and
// value split at the first ":" (blanks after it skipped).
struct PartHeader {
  std::string line;
  std::string name;
  std::string value;
};

class PartHandler {
 public:
  virtual ~PartHandler() = default;
  // Each returns false with *error set to stop the reader.
  virtual bool OnPartBegin(const std::vector<PartHeader>& headers, std::string* error) = 0;
  virtual bool OnPartData(const char* data, size_t size, std::string* error) = 0;
  virtual bool OnPartEnd(std::string* error) = 0;
};

class MultipartReader {
 public:
  // The boundary comes from BoundaryFromContentType. The handler outlives the reader.
  MultipartReader(std::string boundary, PartHandler* handler);

  // False once the body is found malformed (or the handler refused); later
  // calls then do nothing and answer false.
  bool Feed(const char* data, size_t size);
  // At the end of the body: true only when the closing delimiter was read.
  bool Finish();

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  size_t parts() const { return parts_; }

  // "multipart/mixed; boundary=..." (quoted or not) -> the boundary, checked
  // against RFC 2046: 1 to 70 characters of its set, not ending in a blank.
  static bool BoundaryFromContentType(const std::string& content_type, std::string* boundary, std::string* error);

 private:
  enum class State { kOpening, kHeaders, kBody, kAfterDelimiter, kClosed };

  bool Fail(std::string message);
  bool ParseHeaders(const std::string& block);
  bool Step();

  const std::string dash_boundary_;  // "--" boundary
  const std::string delimiter_;      // CRLF "--" boundary
  PartHandler* const handler_;
  State state_ = State::kOpening;
  std::string buffer_;  // bytes not yet consumed
  size_t parts_ = 0;
  bool failed_ = false;
  std::string error_;
};

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_MULTIPARTREADER_H_
