// The texts of an asset upload's multipart/mixed body around the file's
// bytes: metadata part, file part header, closing. Narrow strings are UTF-8.
#ifndef NIMBREL_BRIDGE_UPLOADMULTIPART_H_
#define NIMBREL_BRIDGE_UPLOADMULTIPART_H_

#include <string>
#include <string_view>

// "---------BZDFileStore" + the low 32 bits of the elapsed wall time in
// nanoseconds, in decimal, + "BZDFileStore---------".
std::string MakeUploadBoundary();

// "--B" CRLF, the metadata part's two headers, CRLF, its JSON text (name and
// parent as escaped JSON string contents), CRLF. Empty without a boundary or
// a name.
std::string BuildMetadataPart(std::string_view boundary, std::string_view file_name, std::string_view parent_id);

// The file part's header ("--B" CRLF, Content-Disposition with the quoted
// filename, Content-Type, Content-Transfer-Encoding, Content-Length when
// `size_text` is not empty, CRLF) into `*header`, and the closing (CRLF
// "--B--") into `*closing`. False, both empty, without a boundary, a name or
// a path. The MIME type is that of the path's extension.
bool BuildFilePart(std::string_view boundary, std::string_view file_name, std::string_view file_path,
                   std::string_view size_text, std::string* header, std::string* closing);

// The filename as it goes between the quotes of Content-Disposition: '"' and
// '\' escaped with '\', CR and LF each replaced by '_', so that no name can
// end the quoted text or add a header line. Other names are unchanged.
std::string QuoteMultipartFileName(std::string_view file_name);

#endif  // NIMBREL_BRIDGE_UPLOADMULTIPART_H_
