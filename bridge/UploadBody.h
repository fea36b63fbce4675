// The bytes of an asset upload's body: the texts before the file, the file's
// bytes, the closing. Held in one buffer up to the memory limit, else written
// into a temporary file; both hold the same bytes for the same file.
#ifndef NIMBREL_BRIDGE_UPLOADBODY_H_
#define NIMBREL_BRIDGE_UPLOADBODY_H_

#include <cstdint>
#include <memory>
#include <string_view>

// `head`, then `size` bytes read from `source` at its offset, then `tail`,
// in one new buffer; the file is read straight into its place. Null when
// memory is short or the file ends early.
std::unique_ptr<uint8_t[]> ReadUploadBody(int source, uint64_t size, std::string_view head, std::string_view tail);

// The same bytes written to `out` at its offset. The file's bytes are copied
// by the kernel (copy_file_range: no trip through this process, and a
// filesystem that can share extents shares them); where it refuses (another
// filesystem, no support, a descriptor it does not take), through a
// 65,535-byte buffer. False on a write error or when the file ends early.
bool WriteUploadBody(int source, uint64_t size, std::string_view head, std::string_view tail, int out);

#endif  // NIMBREL_BRIDGE_UPLOADBODY_H_
