/*
 * Parses security descriptor strings into owner, group and access lists, and packs a checked
 * string into a memory block that serves as the descriptor. The converter runs the parser only to
 * validate, then stores the original text behind a header; the reader checks that header and
 * parses the text again, so both directions share one grammar. A string is split into lettered
 * parts, a list into parenthesised entries and an entry into six fields. A bad SID has its own
 * error code, and other syntax errors keep the default that ParseSddl sets at its start.
 */
#include "platform/pipe/sddl.h"

#include <cstring>
#include <new>

#include "platform/dpapi/dpapi.h"

namespace nimbrel::platform {
namespace {

struct Code {
  const char* code;
  const char* value;
};

// ParseSid replaces an alias with its full SID, so "SY" and "S-1-5-18" compare equal afterwards.
constexpr Code kSidAliases[] = {
    {"WD", "S-1-1-0"},      {"SY", "S-1-5-18"},     {"BA", "S-1-5-32-544"}, {"AU", "S-1-5-11"},
    {"LW", "S-1-16-4096"},  {"ME", "S-1-16-8192"},  {"HI", "S-1-16-12288"}, {"SI", "S-1-16-16384"},
};

struct Right {
  const char* code;
  uint32_t value;
};

// Codes have meaning only within their field: "WD" is a right here but a SID in the table above,
// and "FA" is also an entry flag.
constexpr Right kRights[] = {
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000}, {"RC", 0x00020000},
    {"SD", 0x00010000}, {"WD", 0x00040000}, {"WO", 0x00080000}, {"FA", 0x001F01FF}, {"FR", 0x00120089},
    {"FW", 0x00120116}, {"FX", 0x001200A0}, {"NW", 0x00000001}, {"NR", 0x00000002}, {"NX", 0x00000004},
};

// Flags are checked against these lists and then dropped; the parsed content does not carry them.
constexpr const char* kAceFlags[] = {"CI", "OI", "NP", "IO", "ID", "SA", "FA"};
constexpr const char* kAclFlags[] = {"P", "AI", "AR"};

bool IsDigits(std::string_view s) {
  // Ten digits are enough for the largest 32-bit number, 4294967295.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "S-1-<authority>(-<sub>){1,15}" or a known alias.
bool ParseSid(std::string_view text, std::string* sid, uint32_t* error) {
  for (const Code& alias : kSidAliases) {
    if (text == alias.code) {
      *sid = alias.value;
      return true;
    }
  }
  *error = win::ERROR_INVALID_SID;
  // Failures from here on report ERROR_INVALID_SID, set before the checks so that no return has to
  // repeat it.
  if (text.substr(0, 4) != "S-1-") return false;
  std::string_view rest = text.substr(4);
  int parts = 0;
  while (true) {
    size_t dash = rest.find('-');
    // Without a dash the whole rest is taken. An empty piece fails, which catches a doubled or
    // trailing dash as in "S-1-5-".
    if (!IsDigits(rest.substr(0, dash))) return false;
    ++parts;
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
  }
  // The authority counts as a part: "S-1-5-32-544" has three, while "S-1-5" has one and is
  // refused.
  if (parts < 2 || parts > 16) return false;
  *sid = std::string(text);
  return true;
}

bool ParseRights(std::string_view text, uint32_t* rights) {
  *rights = 0;
  if (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X") {
    text.remove_prefix(2);
    // Eight hex digits fill 32 bits exactly, so the shifts below lose nothing.
    if (text.empty() || text.size() > 8) return false;
    for (char c : text) {
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      *rights = *rights << 4 | digit;
    }
    return true;
  }
  // Without a hex prefix the text is a run of two-letter codes whose bits are joined: "GRGW" gives
  // 0x80000000 | 0x40000000 = 0xC0000000. Empty text is valid and grants no rights.
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    bool known = false;
    for (const Right& right : kRights) {
      if (text.substr(i, 2) == right.code) {
        *rights |= right.value;
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

bool ParseAceFlags(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    bool known = false;
    for (const char* flag : kAceFlags) known = known || text.substr(i, 2) == flag;
    if (!known) return false;
  }
  return true;
}

// "(type;flags;rights;object guid;inherited object guid;sid)" without the
// parentheses; the object guids must be empty.
bool ParseAce(std::string_view text, bool system_list, SecurityDescriptorContent::Ace* ace, uint32_t* error) {
  std::string_view fields[6];
  for (int i = 0; i < 6; ++i) {
    size_t semi = text.find(';');
    // The semicolon must be missing at the sixth field and nowhere else, so an entry with five
    // fields fails early and one with seven fails at the last.
    if ((semi == std::string_view::npos) != (i == 5)) return false;
    fields[i] = text.substr(0, semi);
    if (semi != std::string_view::npos) text.remove_prefix(semi + 1);
  }
  ace->type = std::string(fields[0]);
  // A system list takes mandatory label entries only; an access list takes allow and deny entries
  // only.
  if (system_list ? ace->type != "ML" : ace->type != "A" && ace->type != "D") return false;
  if (!ParseAceFlags(fields[1]) || !ParseRights(fields[2], &ace->rights)) return false;
  if (!fields[3].empty() || !fields[4].empty()) return false;
  return ParseSid(fields[5], &ace->sid, error);
}

// Flags, then a run of "(...)" entries, up to the end of the part.
bool ParseAcl(std::string_view text, bool system_list, std::vector<SecurityDescriptorContent::Ace>* aces,
              uint32_t* error) {
  size_t open = text.find('(');
  // Without a parenthesis `open` is npos and the whole text is read as flags.
  std::string_view flags = text.substr(0, open);
  while (!flags.empty()) {
    bool known = false;
    for (const char* flag : kAclFlags) {
      size_t n = std::strlen(flag);
      // "AI" and "AR" before "P" would not matter: no flag is a prefix of another.
      if (flags.substr(0, n) == flag) {
        flags.remove_prefix(n);
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  // A list without entries is valid, so "D:" and "D:P" both succeed with an empty list.
  if (open == std::string_view::npos) return true;
  text.remove_prefix(open);
  while (!text.empty()) {
    size_t close = text.find(')');
    // Entries must follow each other directly; a space or other character between them fails here.
    // The first ')' ends an entry, as entries do not nest.
    if (text.front() != '(' || close == std::string_view::npos) return false;
    SecurityDescriptorContent::Ace ace;
    if (!ParseAce(text.substr(1, close - 1), system_list, &ace, error)) return false;
    aces->push_back(std::move(ace));
    text.remove_prefix(close + 1);
  }
  return true;
}

// Parts begin with "O:", "G:", "D:" or "S:" outside parentheses, each at
// most once.
size_t NextPart(std::string_view text, size_t from) {
  int depth = 0;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')') --depth;
    // A letter and colon inside an entry do not start a part, hence the depth test.
    if (depth == 0 && i + 1 < text.size() && text[i + 1] == ':' &&
        (text[i] == 'O' || text[i] == 'G' || text[i] == 'D' || text[i] == 'S')) {
      return i;
    }
  }
  // The end of the text stands for the start of a next part, so the caller cuts the last body like
  // the others.
  return text.size();
}

// The block: a mark, its size, and the checked text with its NUL.
struct DescriptorHeader {
  char mark[8];
  // Counts the header and the NUL too: with a 16-byte header, a text of 10 characters gives 27.
  uint32_t size;
  uint32_t text_length;
};
constexpr char kMark[8] = {'N', 'M', 'B', 'R', 'S', 'D', '0', '1'};

}  // namespace

bool ParseSddl(std::string_view sddl, SecurityDescriptorContent* content, uint32_t* error) {
  *content = SecurityDescriptorContent{};
  uint32_t local_error = win::ERROR_INVALID_PARAMETER;
  bool seen[4] = {false, false, false, false};
  size_t at = NextPart(sddl, 0);
  // Anything before the first part is refused. Empty text needs its own test, because NextPart
  // returns its size, 0, which looks like a part at the start.
  if (at != 0 || sddl.empty()) {
    *error = local_error;
    return false;
  }
  while (at < sddl.size()) {
    char kind = sddl[at];
    // The search starts behind the letter and colon. In "O:SYD:(A;;GA;;;SY)" the part at 0 is
    // followed by one at 4, which leaves the body "SY".
    size_t next = NextPart(sddl, at + 2);
    std::string_view body = sddl.substr(at + 2, next - at - 2);
    // NextPart stops at four letters only, so the last case is 'S'.
    int index = kind == 'O' ? 0 : kind == 'G' ? 1 : kind == 'D' ? 2 : 3;
    // A repeated part fails with the default error before its body is parsed.
    bool ok = !seen[index];
    seen[index] = true;
    if (ok) {
      switch (kind) {
        case 'O':
          ok = ParseSid(body, &content->owner, &local_error);
          break;
        case 'G':
          ok = ParseSid(body, &content->group, &local_error);
          break;
        case 'D':
          // Set even when the list is empty, which tells "D:" from a string without a D part;
          // CheckDescriptor in pipe.cpp refuses the latter.
          content->has_dacl = true;
          ok = ParseAcl(body, false, &content->dacl, &local_error);
          break;
        default:
          ok = ParseAcl(body, true, &content->sacl, &local_error);
          break;
      }
    }
    // On failure `content` may already hold the parts parsed so far, so callers use it only after
    // success.
    if (!ok) {
      *error = local_error;
      return false;
    }
    at = next;
  }
  return true;
}

bool ReadSecurityDescriptor(const void* descriptor, SecurityDescriptorContent* content) {
  if (descriptor == nullptr) return false;
  DescriptorHeader header;
  // Copied out because the pointer need not be aligned for the header. The caller must pass a
  // block with at least a header's worth of readable bytes.
  std::memcpy(&header, descriptor, sizeof header);
  // The two stored lengths must agree before the text is read.
  if (std::memcmp(header.mark, kMark, sizeof kMark) != 0 || header.size != sizeof header + header.text_length + 1) {
    return false;
  }
  const char* text = static_cast<const char*>(descriptor) + sizeof header;
  uint32_t error;
  // The parser's error code is dropped; callers learn only that the block is no descriptor.
  return ParseSddl(std::string_view(text, header.text_length), content, &error);
}

}  // namespace nimbrel::platform

namespace win {

bool ConvertStringSecurityDescriptorToSecurityDescriptorA(const char* sddl, uint32_t revision, void** descriptor,
                                                          uint32_t* size) {
  if (sddl == nullptr || descriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (revision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return false;
  }
  nimbrel::platform::SecurityDescriptorContent content;
  uint32_t error = ERROR_SUCCESS;
  const std::string_view text(sddl);
  // Only the verdict matters here; the parsed content is discarded and the text itself is stored.
  if (!nimbrel::platform::ParseSddl(text, &content, &error)) {
    SetLastError(error);
    return false;
  }
  nimbrel::platform::DescriptorHeader header{};
  std::memcpy(header.mark, nimbrel::platform::kMark, sizeof header.mark);
  header.text_length = static_cast<uint32_t>(text.size());
  header.size = static_cast<uint32_t>(sizeof header + text.size() + 1);
  // LPTR asks for zeroed memory, so the NUL behind the text is in place without being written. On
  // success the block belongs to the caller.
  void* block = LocalAlloc(LPTR, header.size);
  if (block == nullptr) return false;  // LocalAlloc set the error
  std::memcpy(block, &header, sizeof header);
  std::memcpy(static_cast<char*>(block) + sizeof header, text.data(), text.size());
  *descriptor = block;
  if (size != nullptr) *size = header.size;
  return true;
}

}  // namespace win
