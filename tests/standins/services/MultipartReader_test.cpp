// The upload body reader, fed in pieces of every size, without a network.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "standins/services/AssetUploadReader.h"
#include "standins/services/MultipartReader.h"
#include "standins/services/Sha256.h"
#include "tests/standins/services/ServicesFixture.h"
#include "tests/support/TestEnvironment.h"

namespace nimbrel::services::test {
namespace {

constexpr char kBoundary[] = "---------BZDFileStore1234567BZDFileStore---------";

// Keeps the upload alive after the reader is gone, so a test can still ask it for metadata, size,
// hash and file. On failure, error holds the reason.
struct ReadResult {
  bool ok = false;
  std::string error;
  std::unique_ptr<AssetUploadReader> upload;
};

// Runs one body through a fresh reader in slices of piece bytes; the last slice may be shorter.
// piece must be above zero, or the loop would never advance. An empty body causes no Feed call at
// all, so its refusal has to come from Finish.
ReadResult Read(const std::string& body, size_t piece, bool metadata_required = true,
                const std::string& boundary = kBoundary) {
  // Counts across calls, so that two reads in one test run never share an upload path.
  static int n = 0;
  ReadResult result;
  result.upload = std::make_unique<AssetUploadReader>(
      nimbrel::test::MakeTempDir("mp") / ("upload-" + std::to_string(n++)), metadata_required);
  MultipartReader reader(boundary, result.upload.get());
  for (size_t at = 0; at < body.size(); at += piece) reader.Feed(body.data() + at, std::min(piece, body.size() - at));
  // Complete runs only when Finish has accepted the framing, so it never judges a body that was
  // cut short.
  result.ok = reader.Finish() && result.upload->Complete(&result.error);
  // An error of the reader replaces whatever the upload reported, since it names the earlier
  // cause.
  if (reader.failed()) result.error = reader.error();
  return result;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(MultipartReaderTest, FileBytesArriveWholeWhateverThePieceSize) {
  // Bytes that look like the start of a delimiter must pass through.
  std::string bytes = "\r\n--";
  // Follows a real delimiter into its closing dashes and then breaks off with a CR. That CR could
  // itself open a delimiter, so a reader has to give back the bytes it held and look at the CR
  // afresh.
  bytes += std::string("\r\n-----------BZDFileStore1234567BZDFileStore------") + "\r\r\n\n--";
  // The fixed seed gives the same 5000 bytes in each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>(random()));
  const std::string body = UploadBody(kBoundary, "report \"Q3\".pdf", "parent-1", bytes);
  // Size 1 splits each delimiter and header at all possible places, which forces the reader to
  // carry its state between Feed calls. body.size() is the opposite case, with everything in one
  // call.
  for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64), size_t(4096), body.size()}) {
    ReadResult r = Read(body, piece);
    ASSERT_TRUE(r.ok) << "piece " << piece << ": " << r.error;
    ASSERT_TRUE(r.upload->metadata().has_value());
    // The quotes in the name are escaped once as JSON and once in the filename parameter; both
    // forms must decode to the same name, or the body is refused.
    EXPECT_EQ("report \"Q3\".pdf", r.upload->metadata()->name);
    EXPECT_EQ("parent-1", r.upload->metadata()->parent_id);
    EXPECT_EQ("application/pdf", r.upload->content_type());
    EXPECT_EQ(bytes.size(), r.upload->size());
    EXPECT_EQ(Sha256::Hex(bytes), r.upload->sha256());
    // Compares the stored bytes themselves, as the size and hash above are only what the upload
    // reports.
    EXPECT_EQ(bytes, ReadFile(r.upload->TakeFile()));
  }
}

TEST(MultipartReaderTest, MetadataIsOptionalForAReplacementAndTheFileMayBeEmpty) {
  // With no content, the CRLF of the closing delimiter comes straight after the blank line that
  // ends the headers. The reader must see a file of zero bytes there, not a missing part.
  ReadResult r = Read(UploadBody(kBoundary, "a.txt", "", "", /*metadata=*/false, /*length=*/false, "text/plain"), 5,
                      /*metadata_required=*/false);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.upload->metadata().has_value());
  // Without metadata the name can only come from the filename parameter of the file part.
  EXPECT_EQ("a.txt", r.upload->file_name());
  EXPECT_EQ(0u, r.upload->size());
}

TEST(MultipartReaderTest, MalformedBodiesAreRefusedWithTheirReason) {
  const std::string good = UploadBody(kBoundary, "a.pdf", "p", "DATA");
  // Returns a copy of the good body with the first match of from exchanged, so each case differs
  // from an accepted body in one place. The check names a pattern that no longer occurs;
  // std::string::replace would then throw for the npos position.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string body = good;
    const size_t at = body.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    return body.replace(at, from.size(), to);
  };
  // Must equal, byte for byte, what UploadBody writes for a.pdf and p. Otherwise the case with
  // only metadata would be refused for its JSON before the lack of a file part is noticed.
  const std::string metadata_json =
      "{\"name\": \"a.pdf\", \"on_dup_name\": \"auto_rename\", \"ignore_content_type\": true, \"last_access\": -1, "
      "\"parent_id\": \"p\"}";
  // The good body ends in the boundary plus two dashes. Cutting those two characters leaves an
  // ordinary delimiter: alone it is an unfinished body, and with a CRLF and headers added it opens
  // a further part.
  const struct {
    const char* what;
    std::string body;
    const char* error;  // a part of the message
  } kCases[] = {
      {"other boundary in the body", replace("--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"metadata\"",
                                             "--other\r\nContent-Disposition: form-data; name=\"metadata\""),
       "differs from the boundary in the Content-Type"},
      {"preamble", "hello\r\n" + good, "does not begin with the boundary"},
      {"no closing boundary", good.substr(0, good.size() - 2), "before the closing boundary"},
      {"cut inside the file", good.substr(0, good.find("DATA") + 2), "before the closing boundary"},
      {"data after the close", good + "\r\nmore", "follows the closing boundary"},
      {"a lone CR after the close", good + "\r", "follows the closing boundary"},
      {"metadata with blanks changed", replace("\"name\": \"a.pdf\"", "\"name\":\"a.pdf\""),
       "differs from the expected object"},
      {"metadata with another member", replace("\"last_access\": -1", "\"last_access\": 0"),
       "differs from the expected object"},
      {"unescaped control byte", replace("\"parent_id\": \"p\"", "\"parent_id\": \"p\tq\""),
       "unescaped control byte"},
      {"metadata part type", replace("charset=utf-8\r\n", "charset=latin1\r\n"), "metadata part's headers"},
      {"metadata missing", UploadBody(kBoundary, "a.pdf", "p", "DATA", /*metadata=*/false), "metadata part is missing"},
      {"filename differs", replace("filename=\"a.pdf\"", "filename=\"b.pdf\""), "differs from the metadata's name"},
      {"file headers out of order",
       replace("Content-Type: application/pdf\r\nContent-Transfer-Encoding: binary\r\n",
               "Content-Transfer-Encoding: binary\r\nContent-Type: application/pdf\r\n"),
       "file part's headers"},
      {"no transfer encoding", replace("Content-Transfer-Encoding: binary\r\n", ""), "file part's headers"},
      {"length too long", replace("Content-Length: 4", "Content-Length: 5"), "Content-Length says 5"},
      {"header without colon", replace("Content-Transfer-Encoding: binary", "Content-Transfer-Encoding binary"),
       "malformed part header line"},
      {"only metadata",
       "--" + std::string(kBoundary) +
           "\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: "
           "application/vnd.brevant.veltrix+json;version=1; charset=utf-8\r\n\r\n" +
           metadata_json + "\r\n--" + kBoundary + "--",
       "no file part"},
      {"a part after the file", good.substr(0, good.size() - 2) + "\r\nX: y\r\n\r\nz\r\n--" + kBoundary + "--",
       "a part follows the file part"},
      {"empty body", "", "the body is empty"},
  };
  for (const auto& c : kCases) {
    // The same reason must come out whether the fault arrives byte by byte or in large pieces.
    for (size_t piece : {size_t(1), size_t(1000)}) {
      ReadResult r = Read(c.body, piece);
      EXPECT_FALSE(r.ok) << c.what;
      EXPECT_NE(std::string::npos, r.error.find(c.error)) << c.what << ": " << r.error;
    }
  }
}

TEST(MultipartReaderTest, AHeaderBlockAtItsLimitPassesWhateverThePieceSize) {
  // The file part's header block without its closing CRLF CRLF, with a
  // Content-Type of `type_length` bytes.
  const auto body = [](size_t type_length) {
    // The four bytes of DATA match the "Content-Length: 4" counted in other below; longer content
    // with more digits would shift the limit.
    return UploadBody(kBoundary, "a.bin", "p", "DATA", true, true, std::string(type_length, 't'));
  };
  // Comes to 131 bytes: the block with an empty type and no final CRLF CRLF. A type of 16384 - 131
  // = 16253 bytes therefore fills the block exactly to the limit.
  const size_t other = std::string("Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                                   "Content-Type: \r\nContent-Transfer-Encoding: binary\r\nContent-Length: 4")
                           .size();
  const size_t limit = 16 * 1024;
  // The last size is larger than the whole body, so the limit is also tested when the block and
  // its end arrive in one call.
  for (size_t piece : {size_t(1), size_t(3), size_t(100000)}) {
    ReadResult r = Read(body(limit - other), piece);
    EXPECT_TRUE(r.ok) << "piece " << piece << ": " << r.error;
    // One more byte makes the block 16385 bytes long, the smallest that must be refused.
    r = Read(body(limit - other + 1), piece);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(std::string::npos, r.error.find("header block is too long")) << "piece " << piece << ": " << r.error;
  }
}

TEST(MultipartReaderTest, BoundaryComesFromTheContentType) {
  // The media type is matched without regard to case. A blank may stand inside a quoted boundary
  // but not at its end, and a slash is refused in an unquoted one. An empty, unclosed or repeated
  // boundary is refused too.
  const struct {
    const char* content_type;
    const char* boundary;  // null: refused
  } kCases[] = {
      {"multipart/mixed; boundary=\"---------BZDFileStore1BZDFileStore---------\"",
       "---------BZDFileStore1BZDFileStore---------"},
      {"Multipart/Mixed;boundary=abc", "abc"},
      {"multipart/mixed; charset=utf-8; boundary=\"a b\"", "a b"},
      {"multipart/form-data; boundary=abc", nullptr},
      {"multipart/mixed", nullptr},
      {"multipart/mixed; boundary=\"\"", nullptr},
      {"multipart/mixed; boundary=\"abc ", nullptr},
      {"multipart/mixed; boundary=a/b", nullptr},
      {"multipart/mixed; boundary=\"ends in blank \"", nullptr},
      {"multipart/mixed; boundary=abc; boundary=def", nullptr},
  };
  for (const auto& c : kCases) {
    std::string boundary;
    std::string error;
    const bool ok = MultipartReader::BoundaryFromContentType(c.content_type, &boundary, &error);
    EXPECT_EQ(c.boundary != nullptr, ok) << c.content_type << ": " << error;
    if (c.boundary && ok) {
      EXPECT_EQ(c.boundary, boundary);
    }
  }
  std::string boundary;
  // A boundary may have at most 70 characters, so 71 is the first length refused. The null error
  // pointer also checks that a refusal works without a place for its message.
  EXPECT_FALSE(
      MultipartReader::BoundaryFromContentType("multipart/mixed; boundary=" + std::string(71, 'a'), &boundary, nullptr));
}

}  // namespace
}  // namespace nimbrel::services::test
