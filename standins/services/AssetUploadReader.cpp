/*
 * Checks an upload's parts as MultipartReader reports them and writes the file part to disk while
 * hashing it. The state in part_ moves forward only, from nothing through optional metadata to the
 * file and then done, and it decides what OnPartData and OnPartEnd do with their input. Metadata
 * is gathered in memory and parsed when its part ends, so that the file part's filename can be
 * checked against it. Size, hash and TakeFile are meaningful once Complete has answered true.
 */
#include "standins/services/AssetUploadReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

namespace nimbrel::services {
namespace {

constexpr size_t kMaxMetadata = 64 * 1024;
// Header lines are compared byte for byte against these texts, so case, spacing and parameter
// order all count.
constexpr char kMetadataDisposition[] = "Content-Disposition: form-data; name=\"metadata\"";
constexpr char kMetadataType[] = "Content-Type: application/vnd.brevant.veltrix+json;version=1; charset=utf-8";
constexpr char kFileDisposition[] = "Content-Disposition: form-data; name=\"file\"; filename=\"";
constexpr char kFileEncoding[] = "Content-Transfer-Encoding: binary";

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Reads JSON string contents from text[*pos] up to the unescaped closing
// quote, which it steps over; the decoded text goes to *out.
bool ReadStringContents(const std::string& text, size_t* pos, std::string* out, std::string* error) {
  size_t i = *pos;
  for (; i < text.size() && text[i] != '"'; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20) {
      *error = "the metadata holds an unescaped control byte";
      return false;
    }
    if (c == '\\') {
      // Stepping over the escaped byte here keeps an escaped quote from ending the loop as if it
      // closed the string.
      if (++i >= text.size() || std::strchr("\"\\/bfnrtu", text[i]) == nullptr) {
        *error = "the metadata holds a malformed escape";
        return false;
      }
    }
  }
  if (i >= text.size()) {
    *error = "the metadata's string is not closed";
    return false;
  }
  try {
    *out = nlohmann::json::parse("\"" + text.substr(*pos, i - *pos) + "\"").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    *error = "the metadata holds a malformed escape";
    return false;
  }
  *pos = i + 1;
  return true;
}

// Steps *pos over the literal only on a match, so on failure it still marks where the text departs
// from the template. At the end of the text a literal simply fails to match.
bool Expect(const std::string& text, size_t* pos, const char* literal, std::string* error) {
  const size_t n = std::strlen(literal);
  if (text.compare(*pos, n, literal) != 0) {
    *error = "the metadata differs from the expected object at byte " + std::to_string(*pos) + " (expected " +
             std::string(literal) + ")";
    return false;
  }
  *pos += n;
  return true;
}

}  // namespace

bool AssetUploadReader::UnquoteFileName(const std::string& quoted, std::string* out, std::string* error) {
  out->clear();
  for (size_t i = 0; i < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '"') {
      *error = "the file part's filename holds an unescaped quote";
      return false;
    }
    if (c == '\\') {
      if (++i >= quoted.size()) {
        *error = "the file part's filename ends in a lone backslash";
        return false;
      }
      // The escaped byte is taken as it is, past the quote check above: the four bytes a\"b give
      // the three bytes a"b.
      c = quoted[i];
    }
    out->push_back(c);
  }
  return true;
}

// A raw CR or LF would end the header line early, so the metadata's decoded name must go through
// the same replacement before it can be compared with the filename in the header.
std::string AssetUploadReader::HeaderFormOfName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = '_';
  }
  return out;
}

AssetUploadReader::AssetUploadReader(std::filesystem::path file, bool metadata_required)
    : file_(std::move(file)), metadata_required_(metadata_required) {}

AssetUploadReader::~AssetUploadReader() {
  // Still open only when the upload stopped in the middle of the file part; OnPartEnd sets fd_ to
  // -1 once it has closed it.
  if (fd_ >= 0) ::close(fd_);
  if (owns_file_) {
    // The error_code form does not throw on a failed removal, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }
}

std::filesystem::path AssetUploadReader::TakeFile() {
  owns_file_ = false;
  return file_;
}

bool AssetUploadReader::ParseMetadata(const std::string& text, Metadata* out, std::string* error) {
  // Filled locally and moved out at the end, so a failed parse leaves *out as it was.
  Metadata m;
  size_t pos = 0;
  // This is a fixed template rather than general JSON: other key orders, spacing or values are
  // refused, even where a JSON parser would take them as equal.
  if (!Expect(text, &pos, "{\"name\": \"", error) || !ReadStringContents(text, &pos, &m.name, error) ||
      !Expect(text, &pos,
              ", \"on_dup_name\": \"auto_rename\", \"ignore_content_type\": true, \"last_access\": -1, "
              "\"parent_id\": \"",
              error) ||
      !ReadStringContents(text, &pos, &m.parent_id, error) || !Expect(text, &pos, "}", error)) {
    return false;
  }
  if (pos != text.size()) {
    *error = "the metadata has text after its closing brace";
    return false;
  }
  *out = std::move(m);
  return true;
}

bool AssetUploadReader::OnPartBegin(const std::vector<PartHeader>& headers, std::string* error) {
  const std::string first = headers.empty() ? std::string() : headers[0].line;
  // Prefix plus equal length amounts to equality; sizeof counts the terminating NUL, hence the -
  // 1. A second metadata part finds part_ at kMetadata, matches neither branch and is refused as
  // unexpected.
  if (part_ == Part::kNone && StartsWith(first, kMetadataDisposition) && first.size() == sizeof kMetadataDisposition - 1) {
    if (headers.size() != 2 || headers[1].line != kMetadataType) {
      *error = std::string("the metadata part's headers must be exactly \"") + kMetadataDisposition + "\" and \"" +
               kMetadataType + "\"";
      return false;
    }
    part_ = Part::kMetadata;
    return true;
  }
  if ((part_ == Part::kNone || part_ == Part::kMetadata) && StartsWith(first, kFileDisposition)) {
    if (part_ == Part::kNone && metadata_required_) {
      *error = "the metadata part is missing";
      return false;
    }
    // BeginFile may read headers[0] without a check, because an empty list gives an empty first
    // line, which cannot match the prefix.
    return BeginFile(headers, error);
  }
  if (part_ == Part::kDone) {
    *error = "a part follows the file part";
  } else {
    *error = "unexpected part \"" + first + "\"";
  }
  return false;
}

bool AssetUploadReader::BeginFile(const std::vector<PartHeader>& headers, std::string* error) {
  const std::string& disposition = headers[0].line;
  const size_t prefix = sizeof kFileDisposition - 1;
  // The prefix itself ends in a quote, so without the length test a line that stops right after
  // filename=" would pass its opening quote off as the closing one.
  if (disposition.size() < prefix + 1 || disposition.back() != '"') {
    *error = "the file part's Content-Disposition does not end with the quoted filename";
    return false;
  }
  if (!UnquoteFileName(disposition.substr(prefix, disposition.size() - prefix - 1), &file_name_, error)) {
    return false;
  }
  if (file_name_.empty()) {
    *error = "the file part names no filename";
    return false;
  }
  // Without metadata there is nothing to compare with, and any filename that is not empty will do.
  if (metadata_ && file_name_ != HeaderFormOfName(metadata_->name)) {
    *error = "the file part's filename differs from the metadata's name";
    return false;
  }
  if (headers.size() < 3 || headers.size() > 4 || !StartsWith(headers[1].line, "Content-Type: ") ||
      headers[2].line != kFileEncoding || (headers.size() == 4 && !StartsWith(headers[3].line, "Content-Length: "))) {
    *error =
        "the file part's headers must be Content-Disposition, Content-Type, Content-Transfer-Encoding: binary "
        "and an optional Content-Length, in this order, each as \"Name: value\"";
    return false;
  }
  content_type_ = headers[1].line.substr(sizeof "Content-Type: " - 1);
  if (content_type_.empty()) {
    *error = "the file part's Content-Type is empty";
    return false;
  }
  if (headers.size() == 4) {
    const std::string digits = headers[3].line.substr(sizeof "Content-Length: " - 1);
    // At most 19 digits keeps the value at or below 9999999999999999999, which fits in 64 bits, so
    // stoull cannot throw for range.
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos) {
      *error = "the file part's Content-Length is not a decimal number";
      return false;
    }
    declared_length_ = std::stoull(digits);
  }
  // O_EXCL makes the open fail if the path already exists, so an existing file is never
  // overwritten.
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    *error = "cannot store the upload: " + std::string(std::strerror(errno));
    return false;
  }
  // Set only after the open succeeded; otherwise the destructor could remove a file this reader
  // did not create.
  owns_file_ = true;
  part_ = Part::kFile;
  return true;
}

bool AssetUploadReader::OnPartData(const char* data, size_t size, std::string* error) {
  if (part_ == Part::kMetadata) {
    if (metadata_text_.size() + size > kMaxMetadata) {
      *error = "the metadata part is too long";
      return false;
    }
    metadata_text_.append(data, size);
    return true;
  }
  // Hash and count come before the loop, because the loop moves data forward and runs size down to
  // zero.
  digest_.Update(data, size);
  size_ += size;
  while (size > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot store the upload: " + std::string(std::strerror(errno));
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool AssetUploadReader::OnPartEnd(std::string* error) {
  if (part_ == Part::kMetadata) {
    Metadata m;
    // Parsed only here because the text may arrive in several pieces. part_ stays at kMetadata,
    // which is what lets the file part follow.
    if (!ParseMetadata(metadata_text_, &m, error)) return false;
    metadata_ = std::move(m);
    return true;
  }
  if (declared_length_ && *declared_length_ != size_) {
    *error = "the file part carries " + std::to_string(size_) + " bytes but its Content-Length says " +
             std::to_string(*declared_length_);
    return false;
  }
  // A write error may surface only at close, so its result counts. fd_ becomes -1 on either
  // outcome, or the destructor would close the same number again.
  if (::close(fd_) != 0) {
    fd_ = -1;
    *error = "cannot store the upload";
    return false;
  }
  fd_ = -1;
  sha256_ = digest_.FinishHex();
  part_ = Part::kDone;
  return true;
}

bool AssetUploadReader::Complete(std::string* error) const {
  if (part_ != Part::kDone) {
    *error = "the body has no file part";
    return false;
  }
  return true;
}

}  // namespace nimbrel::services
