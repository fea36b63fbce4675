// Parses arbitrary bytes as SDDL. What parses is written back in a plain form
// (rights in hexadecimal, SIDs resolved, flags dropped) that must parse to the
// same content; the descriptor block made from the text must read back as
// that content too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/Check.h"
#include "platform/dpapi/dpapi.h"
#include "platform/pipe/sddl.h"

namespace {

using nimbrel::platform::SecurityDescriptorContent;

bool SameAces(const std::vector<SecurityDescriptorContent::Ace>& a,
              const std::vector<SecurityDescriptorContent::Ace>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].type != b[i].type || a[i].rights != b[i].rights || a[i].sid != b[i].sid) return false;
  }
  return true;
}

bool Same(const SecurityDescriptorContent& a, const SecurityDescriptorContent& b) {
  return a.owner == b.owner && a.group == b.group && a.has_dacl == b.has_dacl && SameAces(a.dacl, b.dacl) &&
         SameAces(a.sacl, b.sacl);
}

void AppendAces(const std::vector<SecurityDescriptorContent::Ace>& aces, std::string* out) {
  for (const auto& ace : aces) {
    char rights[16];
    std::snprintf(rights, sizeof rights, "0x%x", ace.rights);
    *out += "(" + ace.type + ";;" + rights + ";;;" + ace.sid + ")";
  }
}

std::string Write(const SecurityDescriptorContent& c) {
  std::string out;
  if (!c.owner.empty()) out += "O:" + c.owner;
  if (!c.group.empty()) out += "G:" + c.group;
  if (c.has_dacl) {
    out += "D:";
    AppendAces(c.dacl, &out);
  }
  if (!c.sacl.empty()) {
    out += "S:";
    AppendAces(c.sacl, &out);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SecurityDescriptorContent content;
  uint32_t error = 0;
  const bool parsed = nimbrel::platform::ParseSddl(text, &content, &error);
  if (!parsed) FUZZ_CHECK(error == win::ERROR_INVALID_PARAMETER || error == win::ERROR_INVALID_SID);

  if (parsed) {
    for (const auto* aces : {&content.dacl, &content.sacl}) {
      for (const auto& ace : *aces) FUZZ_CHECK(ace.sid.rfind("S-1-", 0) == 0);
    }
    const std::string plain = Write(content);
    SecurityDescriptorContent again;
    // Only an "S:" without entries has no plain form; it is dropped.
    if (!plain.empty()) {
      FUZZ_CHECK(nimbrel::platform::ParseSddl(plain, &again, &error));
      FUZZ_CHECK(Same(content, again));
    }
  }

  // The block keeps the text up to its first NUL, as a C string does.
  const std::string c_text(text.substr(0, text.find('\0')));
  void* block = nullptr;
  uint32_t block_size = 0;
  const bool made = win::ConvertStringSecurityDescriptorToSecurityDescriptorA(c_text.c_str(), win::SDDL_REVISION_1,
                                                                               &block, &block_size);
  SecurityDescriptorContent direct;
  FUZZ_CHECK(made == nimbrel::platform::ParseSddl(c_text, &direct, &error));
  if (made) {
    SecurityDescriptorContent read;
    FUZZ_CHECK(nimbrel::platform::ReadSecurityDescriptor(block, &read) && Same(read, direct));
    FUZZ_CHECK(block_size > c_text.size());
    win::LocalFree(block);
  }
  return 0;
}
