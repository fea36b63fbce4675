// Known folders, the system folder and opening web pages, with the Windows
// behaviour each call keeps. Every call is safe from any thread.
#ifndef NIMBREL_PLATFORM_SHELL_SHELL_H_
#define NIMBREL_PLATFORM_SHELL_SHELL_H_

#include <cstdint>
#include <string>

#include "platform/com/hresult.h"
#include "platform/sync/handle.h"
#include "platform/system/system.h"

namespace win {

// The GUID layout of a known-folder id.
struct KNOWNFOLDERID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

// $XDG_DATA_HOME/brevant (~/.local/share/brevant when the variable is unset
// or relative).
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppData = {
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
// The Low folder inside it: $XDG_DATA_HOME/brevant/Low.
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppDataLow = {
    0xA520A1A4, 0x1780, 0x4FF6, {0xBD, 0x18, 0x16, 0x73, 0x43, 0xC5, 0xAF, 0x16}};
// The machine's common files: $BREVANT_COMMON_FILES, else
// /usr/lib/brevant/common.
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesCommonX86 = {
    0xDE974D24, 0xD9C6, 0x4D3E, {0xBF, 0x91, 0xF4, 0x45, 0x51, 0x20, 0xB9, 0x17}};

// The folder's path, UTF-16 without a trailing "/", in new memory the caller
// frees with CoTaskMemFree. The two per-user folders are made (mode 0700)
// when missing, as they always exist on Windows; the common files folder is
// only named. `flags` are ignored. E_INVALIDARG for another folder id, a
// token (other users' folders are not offered) or a null `path`;
// E_FAIL when no home folder is known; HRESULT_FROM_WIN32 of the error when
// a folder cannot be made. `*path` is null after a failure.
HRESULT SHGetKnownFolderPath(const KNOWNFOLDERID& folder_id, uint32_t flags, HANDLE token, char16_t** path);
// Frees memory the calls above handed out; null is fine.
void CoTaskMemFree(void* memory);

// The folder that stands for the system's own libraries: the folder of the
// platform library itself (libnimbrel-platform.so). Answers the units
// written without the NUL; when `size` is too small, the size needed with the
// NUL, writing nothing; 0 on failure.
uint32_t GetSystemDirectoryW(char16_t* buffer, uint32_t size);

using HINSTANCE = HMODULE;
constexpr int SW_SHOWNORMAL = 1;
constexpr uint32_t SE_ERR_FNF = 2;
constexpr uint32_t SE_ERR_ACCESSDENIED = 5;
constexpr uint32_t SE_ERR_OOM = 8;
constexpr uint32_t SE_ERR_NOASSOC = 31;
constexpr uint32_t ERROR_NO_ASSOCIATION = 1155;

// Opens a web page in the user's browser: `file` must be an absolute https
// URL with a host and no space, control or DEL byte, `operation` null or
// "open", and `parameters` null or empty. The URL is handed as the one
// argument to the opener, started directly (never through a shell) and not
// waited for. The opener is the program that BREVANT_URL_OPENER names (an
// absolute path; a value that is none starts nothing and fails as a missing
// program), else /usr/bin/xdg-open. Success answers a value above 32;
// anything else is refused with SE_ERR_NOASSOC (31, ERROR_NO_ASSOCIATION),
// and a failed start with SE_ERR_FNF, _ACCESSDENIED or _OOM (at most 32),
// with the Windows error in GetLastError. `window`, `directory` and
// `show_command` are accepted for their shape.
HINSTANCE ShellExecuteA(void* window, const char* operation, const char* file, const char* parameters,
                        const char* directory, int show_command);

namespace testing {
// The program ShellExecuteA starts in place of the opener (an absolute
// path), before BREVANT_URL_OPENER, so tests open no browser; empty restores
// the opener.
void SetUrlOpener(const std::string& program);
}  // namespace testing

}  // namespace win

#endif  // NIMBREL_PLATFORM_SHELL_SHELL_H_
