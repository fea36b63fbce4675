/*
 * Builds the security attributes for a pipe from the current user's SID and frees descriptors
 * through a scope guard. Failures inside are thrown as KQException and caught in the same
 * function, which logs them and answers null.
 */
#include "runtime/base/KQSecurityUtilsWin.h"

#include <string>

#include "platform/dpapi/dpapi.h"
#include "platform/pipe/sddl.h"
#include "runtime/base/KQException.h"
#include "runtime/base/KQString.h"

namespace KQSecurityUtilsWin {

CLocalFreeGuard::~CLocalFreeGuard() {
  if (memory_ != nullptr) win::LocalFree(memory_);
}

void* createPipeSecurityAttributes(win::SECURITY_ATTRIBUTES* attributes) {
  try {
    if (attributes == nullptr) throw KQException("Invalid Parameters.");
    attributes->nLength = sizeof(win::SECURITY_ATTRIBUTES);
    attributes->bInheritHandle = false;
    const std::u16string sid = win::GetCurrentUserSidString();
    if (sid.empty()) throw KQException("unable to get string version of current token sid");
    const KQString sidText(sid.c_str(), static_cast<int64_t>(sid.size()));
    const std::string user(sidText.getMultiByte());
    // O: names the user as owner, D: holds a single entry allowing that SID generic read and
    // write, and S: carries the low-integrity label with no-write-up.
    const std::string sddl = "O:" + user + "D:(A;;GRGW;;;" + user + ")S:(ML;;NW;;;LW)";
    void* descriptor = nullptr;
    if (!win::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), win::SDDL_REVISION_1, &descriptor,
                                                                   nullptr)) {
      KQString text("unable to create security descriptor from string ");
      text.appendNarrow(sddl.c_str());
      throw KQException(text);
    }
    // The attributes and the result carry the same pointer, so it must be freed only once.
    attributes->lpSecurityDescriptor = descriptor;
    return descriptor;
  } catch (const KQException& e) {
    KQString text("KQSecurityUtilsWin::createPipeSecurityAttributes: ");
    text.append(e.getMessage());
    win::OutputDebugStringW(text.getWide());
    return nullptr;
  }
}

}  // namespace KQSecurityUtilsWin
