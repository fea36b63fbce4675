// File helpers on UTF-8 paths. A path is split into components at "/" and
// "\" both. Missing files and unreadable sizes give false or 0, never an
// exception. A path holding a NUL names no file (it would otherwise be cut
// there and name another one).
#ifndef NIMBREL_RUNTIME_UTIL_FILEUTILS_H_
#define NIMBREL_RUNTIME_UTIL_FILEUTILS_H_

#include <cstdint>
#include <string>
#include <string_view>

// MIME type of the path's extension, ignoring A to Z case;
// "application/octet-stream" for any extension not in the table, or none.
std::string GetMimeTypeForPath(std::string_view path);
// The last component's text from its last "." to the end, with A to Z
// lower-cased; empty when it has no "." or is "." or "..".
std::string GetFileExtensionLower(std::string_view path);

// Text after the last separator; empty when the path holds none.
std::string GetFileNameFromPath(std::string_view path);

// A regular file (symbolic links followed) is at the path.
bool FileExists(const std::string& path);
// Replaces `*out` with the file's size in decimal; false with `*out` empty
// when the size cannot be read (missing, a folder, access denied).
bool GetFileSizeText(const std::string& path, std::string* out);
// Opens a regular file (symbolic links followed) for reading, never waiting
// in the open: a FIFO, socket, device or folder answers -1 at once, as does
// a path that cannot be opened. The type is checked on the open descriptor,
// so a path swapped after any earlier check is caught too. The descriptor is
// close-on-exec and the caller closes it; `size` (optional) gets the file's
// size.
int OpenRegularFile(const std::string& path, uint64_t* size = nullptr);
// With a buffer: reads up to `size` bytes and returns how many were read.
// Without (null): returns the file's length. 0 when the path is not a
// regular file or cannot be opened.
uint64_t ReadFileContents(const std::string& path, void* buffer, uint64_t size);
// Removes a file (not a folder); false when there was none or it cannot be
// removed.
bool DeleteFileByPath(const std::string& path);

// A fresh path "<folder>/xxxx-xxxx-xxxx-xxxx" (random lower-case hex) that
// names nothing yet. <folder> is private to the process: made 0700 under
// TMPDIR on first use and removed with its contents at process exit. Create
// the file with O_CREAT|O_EXCL and mode 0600. Empty when no folder can be
// made.
std::string MakeUniqueTempFilePath();

#endif  // NIMBREL_RUNTIME_UTIL_FILEUTILS_H_
