// Splits a Windows command line into argv as the Windows C runtime does, so
// that a child started here sees the arguments a Windows child would.
#ifndef NIMBREL_PLATFORM_PROCESS_COMMANDLINE_H_
#define NIMBREL_PLATFORM_PROCESS_COMMANDLINE_H_

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::platform {

// The program name (first word) ends at white space outside quotes; its
// quotes only group and backslashes are plain. The other words follow the
// backslash and quote rules of CreateProcessW's comment in process.h.
// Leading white space is skipped; an empty line gives no words.
std::vector<std::u16string> SplitCommandLine(std::u16string_view line);

}  // namespace nimbrel::platform

#endif  // NIMBREL_PLATFORM_PROCESS_COMMANDLINE_H_
