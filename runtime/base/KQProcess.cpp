/*
 * Starts a child through win::CreateProcessW and owns its handles in info_, which start and the
 * destructor both release through closeHandles.
 */
#include "runtime/base/KQProcess.h"

#include <string>
#include <utility>

KQProcess::KQProcess(const KQString& commandLine, std::vector<KQString> arguments)
    : commandLine_(commandLine), arguments_(std::move(arguments)) {}

KQProcess::~KQProcess() { closeHandles(); }

void KQProcess::closeHandles() {
  if (!info_) return;
  if (info_->hProcess != nullptr) win::CloseHandle(info_->hProcess);
  if (info_->hThread != nullptr) win::CloseHandle(info_->hThread);
  info_.reset();
}

bool KQProcess::start(uint32_t creationFlags) {
  closeHandles();
  win::STARTUPINFOW startup{sizeof(win::STARTUPINFOW)};
  // Allocated zeroed before the call, so after a failed start processInformation() is not null;
  // closeHandles tests each handle for that reason.
  info_ = std::make_unique<win::PROCESS_INFORMATION>();
  // CreateProcessW may write into its command line, so it gets a copy.
  std::u16string line(commandLine_.getWide());
  return win::CreateProcessW(nullptr, line.data(), nullptr, nullptr, false, creationFlags, nullptr, nullptr, &startup,
                             info_.get());
}
