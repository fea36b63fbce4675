// Registry-editor text (.reg): import into and export from the registry.
//
// Input: the first line is "Windows Registry Editor Version 5.00"; the text
// is UTF-8 (a UTF-8 BOM is skipped) or UTF-16LE with its BOM; lines end in
// LF or CRLF. Lines, leading blanks ignored:
//   [HKEY_CURRENT_USER\Path]   opens the key, creating missing levels (at
//                              most 512 below the root, as on Windows)
//   [-HKEY_LOCAL_MACHINE\Path] deletes the key and its subtree (a missing
//                              key is no error; value lines after it are
//                              skipped, as the registry editor does)
//   "name"="text"              REG_SZ: the text as UTF-16LE with its NUL;
//                              in names and texts \\ is "\" and \" is '"'
//   @=...                      the key's default value
//   "name"=dword:0000000a      REG_DWORD, 1 to 8 hex digits
//   "name"=hex:0a,ff           REG_BINARY; hex(N): any type N (hexadecimal,
//                              hex(b) is REG_QWORD); a line ending in "\"
//                              continues on the next
//   "name"=-                   deletes the value (a missing one is no error)
//   ; comment, blank line
// Roots are HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE (or HKCU, HKLM), in any
// case. The whole text is checked before anything is written, so a syntax
// error changes nothing; a registry error stops the import where it arose.
// Errors name the line.
//
// Export writes the same format in UTF-8 for a key and its subtree, the key
// first, each key's values then its subkeys in enumeration order. Data is
// written as text or dword only when that form gives back the same bytes
// (REG_SZ: whole UTF-16, one NUL at the end and none inside, no control
// characters), else as hex(N), so export then import keeps every value byte
// for byte. Names that hold a line break cannot be written and fail the
// export.
#ifndef NIMBREL_PLATFORM_REGISTRY_REGFILE_H_
#define NIMBREL_PLATFORM_REGISTRY_REGFILE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"

namespace win {

// The status of a .reg text that cannot be read (ERROR_INVALID_DATA).
constexpr LSTATUS kRegFileSyntaxError = 13;

struct RegFileResult {
  LSTATUS status = ERROR_SUCCESS;
  size_t line = 0;      // 1-based line of the .reg text; 0 when no line applies
  std::string message;  // UTF-8, for people; begins with "line N: " when `line` is set
  bool ok() const { return status == ERROR_SUCCESS; }
};

// Splits "HKEY_CURRENT_USER\Software\X" (or HKCU\, HKEY_LOCAL_MACHINE\,
// HKLM\; the root in any case, alone or with a path) into the predefined
// handle and the path below it, trailing "\" dropped. False for another root.
bool ParseRegistryPath(std::u16string_view path, HKEY* root, std::u16string* sub_key);

// Applies .reg text given as its raw bytes.
RegFileResult ImportRegText(std::string_view bytes);
// Reads the file (2 when missing, 5 when it cannot be read) and imports it.
RegFileResult ImportRegFile(const std::string& file_path);

// Exports `key_path` (as ParseRegistryPath takes it; 2 when the key is
// missing) into `text`, replacing its contents.
RegFileResult ExportRegText(std::u16string_view key_path, std::string* text);
// Exports into a file, replaced when it exists (a new file is made 0600: the
// user's settings can hold secrets).
RegFileResult ExportRegFile(std::u16string_view key_path, const std::string& file_path);

}  // namespace win

#endif  // NIMBREL_PLATFORM_REGISTRY_REGFILE_H_
