/*
 * Splits a multipart body into parts while its bytes arrive and passes each part to a PartHandler
 * as begin, data and end calls. BoundaryFromContentType supplies the boundary for the constructor;
 * Feed then appends to buffer_ and runs Step until more bytes are needed, and Finish must follow
 * the last Feed to tell a complete body from a cut one. The first failure, from the framing or
 * from the handler, stays in error_ and stops all later work.
 */
#include "standins/services/MultipartReader.h"

#include <strings.h>

#include <cstring>

namespace nimbrel::services {
namespace {

constexpr size_t kMaxHeaderBlock = 16 * 1024;
constexpr char kCrlf[] = "\r\n";

bool IsBoundaryChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the string's own terminating NUL, so '\0' has to be ruled out separately.
  return std::strchr("'()+_,-./:=? ", c) != nullptr && c != '\0';
}

// Decides what an unquoted parameter value may hold: "a:b" is a valid boundary but has to come in
// quotes, because ":" fails here.
bool IsTokenChar(char c) {
  return c > 32 && c < 127 && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

// The opening boundary has no line end before it, the later ones do. Their CRLF is part of
// delimiter_, so it is not delivered as the part's data.
MultipartReader::MultipartReader(std::string boundary, PartHandler* handler)
    : dash_boundary_("--" + boundary), delimiter_("\r\n--" + boundary), handler_(handler) {}

// Answers false so that callers can fail and return in one statement. Only the first message is
// kept, and the buffered bytes are released since nothing reads them afterwards.
bool MultipartReader::Fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(message);
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  return false;
}

bool MultipartReader::Feed(const char* data, size_t size) {
  if (failed_) return false;
  buffer_.append(data, size);
  // A false from Step means either "wait for more bytes" or a failure; failed_ tells the two
  // apart.
  while (!failed_ && Step()) {
  }
  return !failed_;
}

// One step of the state machine; true when it consumed something and another
// step may follow.
bool MultipartReader::Step() {
  switch (state_) {
    case State::kOpening: {
      // Comparing just the bytes at hand refuses a wrong opening at its first differing byte,
      // while a correct but short prefix waits for the next Feed.
      const size_t n = std::min(buffer_.size(), dash_boundary_.size());
      if (buffer_.compare(0, n, dash_boundary_, 0, n) != 0) {
        if (buffer_.size() >= 2 && buffer_.compare(0, 2, "--") == 0) {
          return Fail("the body's boundary differs from the boundary in the Content-Type header");
        }
        return Fail("the body does not begin with the boundary");
      }
      if (buffer_.size() < dash_boundary_.size() + 2) return false;
      if (buffer_.compare(dash_boundary_.size(), 2, "--") == 0) return Fail("the body closes before its first part");
      if (buffer_.compare(dash_boundary_.size(), 2, kCrlf) != 0) {
        return Fail("the body's boundary differs from the boundary in the Content-Type header");
      }
      buffer_.erase(0, dash_boundary_.size() + 2);
      state_ = State::kHeaders;
      return true;
    }
    case State::kHeaders: {
      if (buffer_.size() < 2) return false;
      size_t end = 0;
      size_t skip = 2;  // a part without header lines has its empty line at once
      if (buffer_.compare(0, 2, kCrlf) != 0) {
        end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) {
          // Up to three bytes of the closing CRLF CRLF may be here already.
          if (buffer_.size() > kMaxHeaderBlock + 3) return Fail("a part's header block is too long");
          return false;
        }
        skip = 4;
      }
      // The size test above runs only while the end is still missing; a long block that arrives
      // together with its end is caught here.
      if (end > kMaxHeaderBlock) return Fail("a part's header block is too long");
      if (!ParseHeaders(buffer_.substr(0, end))) return false;
      buffer_.erase(0, end + skip);
      state_ = State::kBody;
      return true;
    }
    case State::kBody: {
      const size_t at = buffer_.find(delimiter_);
      if (at == std::string::npos) {
        // The last bytes may be the start of a delimiter split between two Feed calls, so one byte
        // less than its length is held back. With boundary "b" the delimiter has 5 bytes: of 10
        // buffered bytes without a match, 6 go out and 4 stay.
        const size_t keep = delimiter_.size() - 1;
        if (buffer_.size() <= keep) return false;
        const size_t emit = buffer_.size() - keep;
        std::string error;
        // The handler gets a pointer into buffer_, and these bytes are erased right after the
        // call, so it must copy what it wants to keep.
        if (!handler_->OnPartData(buffer_.data(), emit, &error)) return Fail(error);
        buffer_.erase(0, emit);
        return false;
      }
      std::string error;
      // An empty part, or one whose data has already gone out, has the delimiter at 0 and gets no
      // data call, just the end.
      if (at > 0 && !handler_->OnPartData(buffer_.data(), at, &error)) return Fail(error);
      if (!handler_->OnPartEnd(&error)) return Fail(error);
      buffer_.erase(0, at + delimiter_.size());
      state_ = State::kAfterDelimiter;
      return true;
    }
    case State::kAfterDelimiter: {
      if (buffer_.size() < 2) return false;
      // CRLF opens another part and "--" closes the body. Blanks after the boundary are refused,
      // as is a data line that merely starts with the boundary text.
      if (buffer_.compare(0, 2, kCrlf) == 0) {
        state_ = State::kHeaders;
      } else if (buffer_.compare(0, 2, "--") == 0) {
        state_ = State::kClosed;
      } else {
        return Fail("a boundary line is followed by neither a line end nor the closing \"--\"");
      }
      buffer_.erase(0, 2);
      return true;
    }
    case State::kClosed: {
      // Nothing is consumed in this state, so bytes from several Feed calls add up: "", CR and
      // CRLF pass, a third byte fails.
      if (buffer_.size() > 2 || buffer_.compare(0, buffer_.size(), kCrlf, 0, buffer_.size()) != 0) {
        return Fail("data follows the closing boundary");
      }
      return false;
    }
  }
  return false;
}

bool MultipartReader::ParseHeaders(const std::string& block) {
  std::vector<PartHeader> headers;
  for (size_t from = 0; from < block.size();) {
    size_t end = block.find(kCrlf, from);
    // The block comes without its closing CRLF, so its last line runs to the end; from then passes
    // the size and ends the loop.
    if (end == std::string::npos) end = block.size();
    PartHeader header;
    header.line = block.substr(from, end - from);
    const size_t colon = header.line.find(':');
    // Without a blank find_first_of gives npos, which is not below colon. "A b: c" fails with its
    // blank at 1 and colon at 3, and so does a folded continuation line, which starts with a
    // blank.
    if (colon == std::string::npos || colon == 0 || header.line.find_first_of(" \t") < colon) {
      return Fail("malformed part header line \"" + header.line + "\"");
    }
    header.name = header.line.substr(0, colon);
    header.value = Trim(header.line.substr(colon + 1));
    headers.push_back(std::move(header));
    from = end + 2;
  }
  // Counted before the handler is asked, so a part it refuses is included in parts().
  ++parts_;
  std::string error;
  if (!handler_->OnPartBegin(headers, &error)) return Fail(error);
  return true;
}

bool MultipartReader::Finish() {
  if (failed_) return false;
  switch (state_) {
    case State::kClosed:
      // A CR alone is the start of a line end that never came.
      if (!buffer_.empty() && buffer_ != kCrlf) return Fail("data follows the closing boundary");
      return true;
    case State::kOpening:
      return Fail(buffer_.empty() ? "the body is empty" : "the body ends inside its first boundary");
    case State::kHeaders:
      return Fail("the body ends inside a part's headers");
    case State::kBody:
    case State::kAfterDelimiter:
      return Fail("the body ends before the closing boundary");
  }
  return false;
}

// Walks the parameters after the media type, each read from one ";" to the next, and checks the
// boundary once the walk is over. *boundary is written only on success, and error may be null.
bool MultipartReader::BoundaryFromContentType(const std::string& content_type, std::string* boundary,
                                              std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error) *error = message;
    return false;
  };
  const size_t semicolon = content_type.find(';');
  const std::string type = Trim(content_type.substr(0, semicolon));
  if (strcasecmp(type.c_str(), "multipart/mixed") != 0) return fail("the Content-Type is not multipart/mixed");
  std::string value;
  bool found = false;
  size_t at = semicolon;
  while (at != std::string::npos) {
    size_t from = at + 1;
    const size_t eq = content_type.find('=', from);
    if (eq == std::string::npos) break;
    const std::string name = Trim(content_type.substr(from, eq - from));
    size_t pos = eq + 1;
    while (pos < content_type.size() && content_type[pos] == ' ') ++pos;
    std::string v;
    if (pos < content_type.size() && content_type[pos] == '"') {
      const size_t close = content_type.find('"', pos + 1);
      if (close == std::string::npos) return fail("the boundary parameter's quote is not closed");
      v = content_type.substr(pos + 1, close - pos - 1);
      // Searching from the closing quote keeps a ";" inside the quotes from ending the parameter.
      at = content_type.find(';', close);
      if (Trim(content_type.substr(close + 1, (at == std::string::npos ? content_type.size() : at) - close - 1))
              .size() != 0) {
        return fail("text follows the quoted boundary");
      }
    } else {
      at = content_type.find(';', pos);
      v = Trim(content_type.substr(pos, (at == std::string::npos ? content_type.size() : at) - pos));
      for (char c : v) {
        if (!IsTokenChar(c)) return fail("an unquoted boundary holds a character that needs quotes");
      }
    }
    if (strcasecmp(name.c_str(), "boundary") == 0) {
      if (found) return fail("the Content-Type names two boundaries");
      found = true;
      value = v;
    }
  }
  if (!found) return fail("the Content-Type names no boundary");
  if (value.empty() || value.size() > 70) return fail("the boundary must have 1 to 70 characters");
  for (char c : value) {
    if (!IsBoundaryChar(c)) return fail("the boundary holds a character outside its set");
  }
  // Only a quoted value can get here with a trailing blank, as unquoted ones were trimmed.
  if (value.back() == ' ') return fail("the boundary ends in a blank");
  *boundary = value;
  return true;
}

}  // namespace nimbrel::services
