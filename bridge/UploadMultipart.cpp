/*
 * Produces the text that surrounds the file's bytes in an upload body. One boundary from
 * MakeUploadBoundary must be passed to both part builders, since the metadata part, the file
 * header and the closing are delimited by the same string. The metadata part, when there is one,
 * goes before the file header, then come the file's bytes and the closing.
 */
#include "bridge/UploadMultipart.h"

#include <cstdint>

#include "runtime/util/FileUtils.h"
#include "runtime/util/JsonText.h"
#include "runtime/util/TimeUtils.h"

namespace {

constexpr char kCrLf[] = "\r\n";

}  // namespace

std::string MakeUploadBoundary() {
  // The kept bits wrap about every 4.29 seconds. At most ten digits give a boundary of at most 52
  // characters, within MIME's limit of 70.
  const uint32_t low = static_cast<uint32_t>(GetElapsedWallTime());
  return "---------BZDFileStore" + std::to_string(low) + "BZDFileStore---------";
}

std::string QuoteMultipartFileName(std::string_view file_name) {
  std::string out;
  out.reserve(file_name.size());
  for (char c : file_name) {
    // Backslashes need escaping too, or a name ending in one would escape the closing quote.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\r' || c == '\n') {
      out.push_back('_');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string BuildMetadataPart(std::string_view boundary, std::string_view file_name, std::string_view parent_id) {
  if (boundary.empty() || file_name.empty()) return std::string();
  std::string part;
  // Only a first guess at the size; escaping may lengthen the name, and the string then grows.
  part.reserve(300 + boundary.size() + file_name.size() + parent_id.size());
  part.append("--").append(boundary).append(kCrLf);
  part.append("Content-Disposition: form-data; name=\"metadata\"").append(kCrLf);
  part.append("Content-Type: application/vnd.brevant.veltrix+json;version=1; charset=utf-8").append(kCrLf);
  part.append(kCrLf);
  part.append("{\"name\": ");
  AppendQuoted(&part, file_name);
  part.append(", \"on_dup_name\": \"auto_rename\", \"ignore_content_type\": true, \"last_access\": -1, ");
  part.append("\"parent_id\": ");
  AppendQuoted(&part, parent_id);
  part.append("}").append(kCrLf);
  return part;
}

bool BuildFilePart(std::string_view boundary, std::string_view file_name, std::string_view file_path,
                   std::string_view size_text, std::string* header, std::string* closing) {
  // Cleared before the checks, so a failure leaves no old text; the input views must not point
  // into either output.
  header->clear();
  closing->clear();
  if (boundary.empty() || file_name.empty() || file_path.empty()) return false;
  header->append("--").append(boundary).append(kCrLf);
  header->append("Content-Disposition: form-data; name=\"file\"; filename=\"")
      .append(QuoteMultipartFileName(file_name))
      .append("\"")
      .append(kCrLf);
  header->append("Content-Type: ").append(GetMimeTypeForPath(file_path)).append(kCrLf);
  header->append("Content-Transfer-Encoding: binary").append(kCrLf);
  if (!size_text.empty()) header->append("Content-Length: ").append(size_text).append(kCrLf);
  header->append(kCrLf);
  // The leading CRLF belongs to the delimiter, not to the file's content.
  closing->append(kCrLf).append("--").append(boundary).append("--");
  return true;
}
