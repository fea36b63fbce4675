/*
 * Turns the Windows pipe calls into operations on PipeObject and PipeListener. Calls that take a
 * handle first get a shared reference to its object, which keeps the object alive until the call
 * returns, and turn the error code it gives back into a bool and the thread's last error. Calls
 * that take a name check their arguments, ask the fault hook and resolve the name to a path before
 * they touch a pipe or listener. The narrow-character forms convert the name and forward.
 */
#include "platform/pipe/pipe.h"

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "platform/pipe/PipeListener.h"
#include "platform/pipe/PipeName.h"
#include "platform/pipe/PipeObject.h"
#include "platform/pipe/sddl.h"
#include "platform/sync/KernelObject.h"
#include "platform/text/utf.h"

namespace win {
namespace {

using nimbrel::platform::PipeListener;
using nimbrel::platform::PipeObject;
using nimbrel::platform::PipePath;
// Never destroyed: threads still running at exit may ask.
internal::FaultHookSlot<std::u16string_view>& Faults() {
  static auto* slot = new internal::FaultHookSlot<std::u16string_view>;
  return *slot;
}

// The hook sees the name as a string view, which cannot be built from null, so callers rule out a
// null name first.
uint32_t Faulted(std::string_view call, const char16_t* name) { return Faults().Ask(call, name); }

// Success leaves the last error as it was; only a failure overwrites it.
bool Outcome(uint32_t error) {
  if (error == ERROR_SUCCESS) return true;
  SetLastError(error);
  return false;
}

HANDLE FailHandle(uint32_t error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// On null the callers just return false, so the last error stays what ReferenceHandleAs left.
std::shared_ptr<PipeObject> PipeOf(HANDLE handle) {
  return nimbrel::platform::ReferenceHandleAs<PipeObject>(handle);
}

// A descriptor may only grant the current user: that is all a pipe here can
// grant, so anything wider would be a promise the layer does not keep.
uint32_t CheckDescriptor(const SECURITY_ATTRIBUTES* attributes) {
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return ERROR_SUCCESS;
  nimbrel::platform::SecurityDescriptorContent content;
  if (!nimbrel::platform::ReadSecurityDescriptor(attributes->lpSecurityDescriptor, &content)) {
    return ERROR_INVALID_SECURITY_DESCR;
  }
  const std::string user = nimbrel::text::Utf16ToUtf8(GetCurrentUserSidString());
  // A descriptor that names no owner passes. The group and the system list are not looked at.
  if (!content.owner.empty() && content.owner != user) return ERROR_NOT_SUPPORTED;
  if (!content.has_dacl) return ERROR_NOT_SUPPORTED;  // a null DACL grants everyone
  for (const auto& ace : content.dacl) {
    // Only allow entries can widen access, so deny entries pass whatever their SID. The parser has
    // expanded aliases by now: "D:(A;;GA;;;WD)" arrives as S-1-1-0, which differs from the user's
    // SID and is refused.
    if (ace.type == "A" && ace.sid != user) return ERROR_NOT_SUPPORTED;
  }
  return ERROR_SUCCESS;
}

// Without a runtime folder no server can serve the name: to a client the
// pipe is simply absent.
uint32_t ResolveForClient(const char16_t* name, PipePath* path) {
  uint32_t error = nimbrel::platform::ResolvePipeName(name, path);
  return error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error;
}

}  // namespace

HANDLE CreateFileW(const char16_t* name, uint32_t access, uint32_t, SECURITY_ATTRIBUTES*, uint32_t creation,
                   uint32_t flags, HANDLE template_file) {
  if (name == nullptr || creation != OPEN_EXISTING || template_file != nullptr) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  if (uint32_t error = Faulted("CreateFileW", name); error != ERROR_SUCCESS) return FailHandle(error);
  PipePath path;
  if (uint32_t error = ResolveForClient(name, &path); error != ERROR_SUCCESS) return FailHandle(error);
  std::shared_ptr<PipeObject> pipe;
  if (uint32_t error = PipeObject::Open(path, access, (flags & FILE_FLAG_OVERLAPPED) != 0, &pipe);
      error != ERROR_SUCCESS) {
    return FailHandle(error);
  }
  // Asked only after Open has succeeded, so a fault here acts on a live connection, unlike the one
  // above, which stops the call before it resolves the name.
  if (uint32_t error = Faulted("PeerCheck", name); error != ERROR_SUCCESS) {
    pipe.reset();  // ends the connection before anything was sent
    return FailHandle(error);
  }
  HANDLE handle = nimbrel::platform::InsertHandle(std::move(pipe));
  // InsertHandle reports failure as null, but callers of this function test for
  // INVALID_HANDLE_VALUE.
  return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
}

HANDLE CreateFileA(const char* name, uint32_t access, uint32_t share_mode, SECURITY_ATTRIBUTES* attributes,
                   uint32_t creation, uint32_t flags, HANDLE template_file) {
  // Checked before the conversion, which reads the name.
  if (name == nullptr) return FailHandle(ERROR_INVALID_PARAMETER);
  const std::u16string wide = nimbrel::text::Utf8ToUtf16(name);
  return CreateFileW(wide.c_str(), access, share_mode, attributes, creation, flags, template_file);
}

bool WaitNamedPipeW(const char16_t* name, uint32_t) {
  if (name == nullptr) return Outcome(ERROR_INVALID_PARAMETER);
  if (uint32_t error = Faulted("WaitNamedPipeW", name); error != ERROR_SUCCESS) return Outcome(error);
  PipePath path;
  uint32_t error = ResolveForClient(name, &path);
  // The resolver's code for a name that is no pipe name. CreateFileW passes it on, since such a
  // name could be a file; a call that takes pipe names only reports it as malformed.
  if (error == ERROR_NOT_SUPPORTED) error = ERROR_INVALID_NAME;
  if (error != ERROR_SUCCESS) return Outcome(error);
  return Outcome(PipeListener::IsServed(path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
}

bool WaitNamedPipeA(const char* name, uint32_t timeout_ms) {
  if (name == nullptr) return Outcome(ERROR_INVALID_PARAMETER);
  const std::u16string wide = nimbrel::text::Utf8ToUtf16(name);
  return WaitNamedPipeW(wide.c_str(), timeout_ms);
}

bool SetNamedPipeHandleState(HANDLE pipe, uint32_t* mode, uint32_t*, uint32_t*) {
  if (!PipeOf(pipe)) return false;
  // PIPE_WAIT is zero, so the one accepted value is 2; with PIPE_NOWAIT added it is 3 and is
  // refused.
  if (mode != nullptr && *mode != (PIPE_READMODE_MESSAGE | PIPE_WAIT)) return Outcome(ERROR_NOT_SUPPORTED);
  return true;
}

HANDLE CreateNamedPipeW(const char16_t* name, uint32_t open_mode, uint32_t pipe_mode, uint32_t max_instances,
                        uint32_t, uint32_t, uint32_t, SECURITY_ATTRIBUTES* attributes) {
  if (name == nullptr || max_instances == 0 || max_instances > PIPE_UNLIMITED_INSTANCES) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  constexpr uint32_t kOpenFlags = FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  constexpr uint32_t kMessageMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE;
  // The optional flags are masked off and the remainder must match exactly, so an unknown bit is
  // refused and not ignored. An open mode of 0x40000003 leaves 3 and passes, 0x40000001 leaves 1
  // and fails; a pipe mode of 0xE leaves 6 and passes.
  if ((open_mode & ~kOpenFlags) != PIPE_ACCESS_DUPLEX ||
      (pipe_mode & ~PIPE_REJECT_REMOTE_CLIENTS) != (kMessageMode | PIPE_WAIT)) {
    return FailHandle(ERROR_NOT_SUPPORTED);
  }
  if (uint32_t error = CheckDescriptor(attributes); error != ERROR_SUCCESS) return FailHandle(error);
  if (uint32_t error = Faulted("CreateNamedPipeW", name); error != ERROR_SUCCESS) return FailHandle(error);
  PipePath path;
  uint32_t error = nimbrel::platform::ResolvePipeName(name, &path);
  if (error == ERROR_NOT_SUPPORTED) error = ERROR_INVALID_NAME;
  if (error != ERROR_SUCCESS) return FailHandle(error);

  std::shared_ptr<PipeListener> listener;
  // On success this instance already counts against `max_instances`, before its PipeObject exists.
  error = PipeListener::Acquire(path, max_instances, (open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0, &listener);
  if (error != ERROR_SUCCESS) return FailHandle(error);
  std::shared_ptr<PipeObject> instance;
  try {
    instance = std::make_shared<PipeObject>(listener, (open_mode & FILE_FLAG_OVERLAPPED) != 0);
  } catch (const std::bad_alloc&) {
    // No PipeObject was made that could give the instance back, so it is returned by hand;
    // otherwise the name would keep a slot in use that no handle can close.
    listener->ReleaseInstance();
    return FailHandle(ERROR_NOT_ENOUGH_MEMORY);
  }
  HANDLE handle = nimbrel::platform::InsertHandle(std::move(instance));
  return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
}

bool ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped) {
  auto object = PipeOf(pipe);
  // With no object, && skips Outcome and keeps the error of the failed handle lookup. A false
  // result is not always a failed connect: ERROR_PIPE_CONNECTED and ERROR_IO_PENDING also come
  // back this way.
  return object && Outcome(object->Connect(overlapped));
}

bool DisconnectNamedPipe(HANDLE pipe) {
  auto object = PipeOf(pipe);
  return object && Outcome(object->Disconnect());
}

bool ReadFile(HANDLE pipe, void* buffer, uint32_t count, uint32_t* read, OVERLAPPED* overlapped) {
  auto object = PipeOf(pipe);
  if (!object) return false;
  if (buffer == nullptr && count != 0) return Outcome(ERROR_INVALID_PARAMETER);
  return Outcome(object->Read(buffer, count, overlapped, read));
}

bool WriteFile(HANDLE pipe, const void* buffer, uint32_t count, uint32_t* written, OVERLAPPED* overlapped) {
  auto object = PipeOf(pipe);
  if (!object) return false;
  // A null buffer is fine with a count of 0, which sends an empty message.
  if (buffer == nullptr && count != 0) return Outcome(ERROR_INVALID_PARAMETER);
  return Outcome(object->Write(buffer, count, overlapped, written));
}

bool GetOverlappedResult(HANDLE pipe, OVERLAPPED* overlapped, uint32_t* transferred, bool wait) {
  auto object = PipeOf(pipe);
  if (!object) return false;
  if (overlapped == nullptr) return Outcome(ERROR_INVALID_PARAMETER);
  return Outcome(object->Result(overlapped, transferred, wait));
}

bool CancelIoEx(HANDLE pipe, OVERLAPPED* overlapped) {
  auto object = PipeOf(pipe);
  return object && Outcome(object->Cancel(overlapped, false));
}

// The null picks no single operation and `true` limits the cancel to those this thread issued;
// CancelIoEx passes false and so reaches the operations of other threads too.
bool CancelIo(HANDLE pipe) {
  auto object = PipeOf(pipe);
  return object && Outcome(object->Cancel(nullptr, true));
}

namespace testing {
void SetPipeFaultHook(PipeFaultHook hook) { Faults().Set(std::move(hook)); }
}  // namespace testing

}  // namespace win
