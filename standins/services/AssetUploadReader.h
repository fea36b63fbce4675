// Judges the parts of an asset upload and streams the file's bytes to disk.
// The body is an optional metadata part, exactly as the uploader writes it:
//   Content-Disposition: form-data; name="metadata"
//   Content-Type: application/vnd.brevant.veltrix+json;version=1; charset=utf-8
//
//   {"name": "N", "on_dup_name": "auto_rename", "ignore_content_type": true, "last_access": -1, "parent_id": "P"}
// then the file part:
//   Content-Disposition: form-data; name="file"; filename="N"   ('"' and '\'
//                        escaped with '\', CR and LF written as '_')
//   Content-Type: M
//   Content-Transfer-Encoding: binary
//   Content-Length: S            (optional; when there, S must be the byte count)
//
//   <bytes>
// and nothing after it. N and P are JSON string contents in the metadata.
#ifndef NIMBREL_STANDINS_SERVICES_ASSETUPLOADREADER_H_
#define NIMBREL_STANDINS_SERVICES_ASSETUPLOADREADER_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "standins/services/MultipartReader.h"
#include "standins/services/Sha256.h"

namespace nimbrel::services {

class AssetUploadReader : public PartHandler {
 public:
  struct Metadata {
    std::string name;
    std::string parent_id;
  };

  // The file's bytes go to `file`, which must not exist yet; the reader
  // removes it when destroyed unless TakeFile was called.
  AssetUploadReader(std::filesystem::path file, bool metadata_required);
  ~AssetUploadReader() override;
  AssetUploadReader(const AssetUploadReader&) = delete;
  AssetUploadReader& operator=(const AssetUploadReader&) = delete;

  bool OnPartBegin(const std::vector<PartHeader>& headers, std::string* error) override;
  bool OnPartData(const char* data, size_t size, std::string* error) override;
  bool OnPartEnd(std::string* error) override;

  // After the multipart reader finished well: whether a file part came.
  bool Complete(std::string* error) const;

  const std::optional<Metadata>& metadata() const { return metadata_; }
  const std::string& file_name() const { return file_name_; }
  const std::string& content_type() const { return content_type_; }
  uint64_t size() const { return size_; }
  const std::string& sha256() const { return sha256_; }
  // Hands the written file to the caller, who then owns it.
  std::filesystem::path TakeFile();

  // The metadata text checked against the template; exposed for tests.
  static bool ParseMetadata(const std::string& text, Metadata* out, std::string* error);
  // The filename between the quotes of Content-Disposition: a backslash
  // escapes the byte after it, and a bare quote is refused.
  static bool UnquoteFileName(const std::string& quoted, std::string* out, std::string* error);
  // A name as the uploader writes it into that header: CR and LF become '_'.
  static std::string HeaderFormOfName(const std::string& name);

 private:
  enum class Part { kNone, kMetadata, kFile, kDone };

  bool BeginFile(const std::vector<PartHeader>& headers, std::string* error);

  std::filesystem::path file_;
  bool metadata_required_;
  bool owns_file_ = false;
  int fd_ = -1;
  Part part_ = Part::kNone;
  std::string metadata_text_;
  std::optional<Metadata> metadata_;
  std::string file_name_;
  std::string content_type_;
  std::optional<uint64_t> declared_length_;
  uint64_t size_ = 0;
  Sha256 digest_;
  std::string sha256_;
};

}  // namespace nimbrel::services

#endif  // NIMBREL_STANDINS_SERVICES_ASSETUPLOADREADER_H_
