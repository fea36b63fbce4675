// Input: one byte that picks how the body is cut into pieces, the
// Content-Type up to a line feed, then the body. The body is read whole, then
// in the chosen pieces, both through a handler that records every event and
// through the asset upload reader: how the bytes arrive must change nothing,
// and an accepted upload must store exactly the file part's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/Check.h"
#include "fuzz/support/ScratchFolder.h"
#include "standins/services/AssetUploadReader.h"
#include "standins/services/MultipartReader.h"
#include "standins/services/Sha256.h"

namespace {

using nimbrel::services::AssetUploadReader;
using nimbrel::services::MultipartReader;
using nimbrel::services::PartHeader;

// Every event, the data of a part joined whatever pieces it came in.
class Recorder : public nimbrel::services::PartHandler {
 public:
  // `ended` is part of equality, so a part that was begun but never closed differs from a closed
  // one with the same bytes.
  struct Part {
    std::vector<std::string> header_lines;
    std::string data;
    bool ended = false;
    bool operator==(const Part& o) const {
      return header_lines == o.header_lines && data == o.data && ended == o.ended;
    }
  };

  bool OnPartBegin(const std::vector<PartHeader>& headers, std::string*) override {
    // Parts must not nest: a new one may begin only once the previous one has been reported ended.
    FUZZ_CHECK(parts.empty() || parts.back().ended);
    Part part;
    for (const PartHeader& h : headers) {
      // The comparison succeeds only if the line is at least as long as the name, so the index
      // that follows is at most the line's length, where a std::string yields NUL.
      FUZZ_CHECK(!h.name.empty() && h.line.compare(0, h.name.size(), h.name) == 0 && h.line[h.name.size()] == ':');
      FUZZ_CHECK(h.line.find("\r\n") == std::string::npos);
      part.header_lines.push_back(h.line);
    }
    parts.push_back(std::move(part));
    return true;
  }
  bool OnPartData(const char* data, size_t size, std::string*) override {
    // Data may arrive only between a part's begin and end, and never as an empty piece.
    FUZZ_CHECK(!parts.empty() && !parts.back().ended && size > 0);
    parts.back().data.append(data, size);
    return true;
  }
  bool OnPartEnd(std::string*) override {
    FUZZ_CHECK(!parts.empty() && !parts.back().ended);
    parts.back().ended = true;
    return true;
  }

  std::vector<Part> parts;
};

// Piece sizes from a small generator seeded by the input's first byte; 0
// gives the body in one piece.
class Pieces {
 public:
  // The product wraps modulo 2^32, and the + 1 gives a nonzero state for every seed; xorshift
  // would never leave zero. The two low bits pick the largest piece: seed 4 feeds single bytes,
  // seed 5 up to 3 at a time, seed 7 up to 300.
  explicit Pieces(uint8_t seed) : state_(seed * 2654435761u + 1), largest_(kLargest[seed & 3]), whole_(seed == 0) {}
  size_t Next(size_t left) {
    if (whole_) return left;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // The result is at least 1 and at most `left`, provided `left` is not zero, so the loop in
    // Read always advances. With a limit of 17 and a remainder of 16 the piece is 17 bytes, or 5
    // if only 5 are left.
    return std::min<size_t>(left, 1 + state_ % largest_);
  }

 private:
  static constexpr uint32_t kLargest[4] = {1, 3, 17, 300};
  uint32_t state_;
  uint32_t largest_;
  bool whole_;
};

struct Outcome {
  bool ok = false;
  std::string error;
  size_t parts = 0;
};

// Feeds the body in pieces chosen by `seed`, then finishes. An empty body goes straight to Finish
// without a single Feed.
Outcome Read(const std::string& boundary, std::string_view body, nimbrel::services::PartHandler* handler,
             uint8_t seed) {
  MultipartReader reader(boundary, handler);
  Pieces pieces(seed);
  for (size_t at = 0; at < body.size();) {
    const size_t n = pieces.Next(body.size() - at);
    const bool fed = reader.Feed(body.data() + at, n);
    // Feeding goes on after a failure, so this also requires that a failed reader keeps refusing
    // later pieces.
    FUZZ_CHECK(fed == !reader.failed());
    at += n;
  }
  Outcome o;
  o.ok = reader.Finish();
  // The three ways to learn the result must agree: Finish's return value, the failed flag and
  // whether there is an error text.
  FUZZ_CHECK(o.ok == !reader.failed() && o.ok == reader.error().empty());
  o.error = reader.error();
  o.parts = reader.parts();
  return o;
}

struct Upload {
  Outcome read;
  bool complete = false;
  std::string name, parent, file_name, content_type, sha256;
  uint64_t size = 0;
  bool has_metadata = false;
  bool operator==(const Upload& o) const {
    return read.ok == o.read.ok && read.error == o.read.error && complete == o.complete && name == o.name &&
           parent == o.parent && file_name == o.file_name && content_type == o.content_type && sha256 == o.sha256 &&
           size == o.size && has_metadata == o.has_metadata;
  }
};

// The counter gives each call its own path, so a file from one run cannot be mistaken for
// another's.
Upload ReadUpload(const std::string& boundary, std::string_view body, bool metadata_required, uint8_t seed) {
  static uint64_t n = 0;
  const std::filesystem::path file = nimbrel::fuzz::ScratchFolder() + "/upload-" + std::to_string(n++);
  Upload u;
  {
    // The reader lives only in this block: its destructor has to run before the check below that
    // the file is gone, so everything needed later is copied into `u`.
    AssetUploadReader reader(file, metadata_required);
    u.read = Read(boundary, body, &reader, seed);
    std::string error;
    u.complete = u.read.ok && reader.Complete(&error);
    // Metadata is recorded even when the upload did not complete, so refused uploads are compared
    // on it too.
    if (reader.metadata()) {
      u.has_metadata = true;
      u.name = reader.metadata()->name;
      u.parent = reader.metadata()->parent_id;
    }
    if (u.complete) {
      u.file_name = reader.file_name();
      u.content_type = reader.content_type();
      u.size = reader.size();
      u.sha256 = reader.sha256();
      // Checked while the reader still exists, since the file does not outlast it.
      FUZZ_CHECK(std::filesystem::file_size(file) == u.size);
    }
  }
  FUZZ_CHECK(!std::filesystem::exists(file));  // the reader removes what it was not asked to hand over
  return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t seed = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t line_end = rest.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string content_type(rest.substr(0, line_end));
  const std::string_view body = rest.substr(line_end + 1);

  std::string boundary;
  if (!MultipartReader::BoundaryFromContentType(content_type, &boundary, nullptr)) return 0;
  // RFC 2046 allows a boundary 1 to 70 characters that do not end in a space.
  FUZZ_CHECK(!boundary.empty() && boundary.size() <= 70 && boundary.back() != ' ');

  Recorder whole, cut;
  const Outcome a = Read(boundary, body, &whole, 0);
  const Outcome b = Read(boundary, body, &cut, seed);
  // Refusals count as well: the error text and the number of parts must not depend on where the
  // pieces were cut.
  FUZZ_CHECK(a.ok == b.ok && a.error == b.error && a.parts == b.parts);
  if (a.ok) {
    FUZZ_CHECK(whole.parts == cut.parts && a.parts == whole.parts.size());
    // Only an optional CRLF follows the closing delimiter.
    const std::string close = "\r\n--" + boundary + "--";
    // Takes the last occurrence and compares everything from there on. For boundary "x" the body
    // must end in CRLF and "--x--", with at most one more CRLF.
    const size_t at = body.rfind(close);
    FUZZ_CHECK(at != std::string_view::npos && (body.substr(at) == close || body.substr(at) == close + "\r\n"));
  }

  for (bool metadata_required : {true, false}) {
    const Upload u = ReadUpload(boundary, body, metadata_required, 0);
    FUZZ_CHECK(u == ReadUpload(boundary, body, metadata_required, seed));
    // The upload reader may refuse a body that the recorder accepted, but must not accept one that
    // failed there.
    FUZZ_CHECK(a.ok || !u.read.ok);
    if (u.complete) {
      // A complete upload implies `a.ok` by the check above, so `whole` was read successfully; its
      // last part is taken as the file.
      const Recorder::Part& file = whole.parts.back();
      FUZZ_CHECK(u.size == file.data.size() && u.sha256 == nimbrel::services::Sha256::Hex(file.data));
      // Two parts mean metadata followed by the file. A lone file part has no metadata and may
      // complete only when none is required.
      FUZZ_CHECK(u.has_metadata == (whole.parts.size() == 2) && (!metadata_required || u.has_metadata));
    }
  }
  return 0;
}
