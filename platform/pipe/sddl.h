// Security descriptors from SDDL text, with the Windows behaviour kept. A
// descriptor here is a self-contained block of LocalAlloc memory that holds
// its checked SDDL text; the pipe layer reads it when a server instance is
// created (see CreateNamedPipeW).
#ifndef NIMBREL_PLATFORM_PIPE_SDDL_H_
#define NIMBREL_PLATFORM_PIPE_SDDL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/system.h"

namespace win {

constexpr uint32_t SDDL_REVISION_1 = 1;
constexpr uint32_t ERROR_INVALID_ACL = 1336;
constexpr uint32_t ERROR_INVALID_SID = 1337;
constexpr uint32_t ERROR_UNKNOWN_REVISION = 1305;

// Parses `sddl` ("O:", "G:", "D:" and "S:" parts; ACEs of the types A, D and
// ML; SIDs as "S-1-..." or the aliases WD, SY, BA, AU, LW, ME, HI, SI;
// rights as two-letter codes or a hexadecimal number) into a new descriptor
// that the caller frees with LocalFree. `size` (may be null) receives its
// size in bytes. False with ERROR_UNKNOWN_REVISION for a revision other
// than SDDL_REVISION_1, ERROR_INVALID_PARAMETER for a null argument or text
// that does not parse, ERROR_INVALID_SID for a malformed SID,
// ERROR_NOT_ENOUGH_MEMORY.
bool ConvertStringSecurityDescriptorToSecurityDescriptorA(const char* sddl, uint32_t revision, void** descriptor,
                                                          uint32_t* size);

}  // namespace win

namespace nimbrel::platform {

// A descriptor's content, as the pipe layer checks it. SIDs are in their
// "S-1-..." form, aliases resolved.
struct SecurityDescriptorContent {
  struct Ace {
    std::string type;  // "A", "D" or "ML"
    uint32_t rights = 0;
    std::string sid;
  };
  std::string owner;  // empty: not given
  std::string group;
  bool has_dacl = false;  // "D:" given (an empty DACL grants nobody)
  std::vector<Ace> dacl;
  std::vector<Ace> sacl;
};

// Parses SDDL text; false when it does not parse (`*error` says why).
bool ParseSddl(std::string_view sddl, SecurityDescriptorContent* content, uint32_t* error);

// The content of a descriptor block of
// ConvertStringSecurityDescriptorToSecurityDescriptorA; false for a block
// that is not one.
bool ReadSecurityDescriptor(const void* descriptor, SecurityDescriptorContent* content);

}  // namespace nimbrel::platform

#endif  // NIMBREL_PLATFORM_PIPE_SDDL_H_
