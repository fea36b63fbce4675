#include "synchronizer/channel/CSharedMemoryChannel.h"

#include <algorithm>

#include "platform/pipe/pipe.h"
#include "platform/sync/sync.h"
#include "platform/system/system.h"
#include "runtime/base/KQException.h"
#include "runtime/base/KQMonitorLock.h"
#include "runtime/base/KQSecurityUtilsWin.h"
#include "synchronizer/channel/CMessageException.h"

namespace {

constexpr uint32_t kPollSliceMs = 500;
// Between two tries at a busy pipe, which a wait here does not hold back.
constexpr uint32_t kBusyRetryMs = 20;

// Shared by every channel of the process and never reset: the first two
// busy opens that give up end as time-outs, every later one as busy.
std::atomic<int32_t> gBusyCount{2};

bool Valid(win::HANDLE handle) { return handle != win::INVALID_HANDLE_VALUE && handle != nullptr; }

// A pipe message of another size than the field is never taken as it.
void CheckSize(uint32_t moved, uint32_t count) {
  if (moved != count) throw CMessageException("Message field of wrong size");
}

[[noreturn]] void ThrowTransferError(bool write, uint32_t error) {
  if (error == win::ERROR_MORE_DATA) throw CMessageException("Message field of wrong size");
  if (write) {
    if (error == win::ERROR_NO_DATA || error == win::ERROR_PIPE_NOT_CONNECTED) throw CInterruptedExeception();
    throw CMessageException("Connection Closed");
  }
  if (error == win::ERROR_BROKEN_PIPE || error == win::ERROR_PIPE_NOT_CONNECTED) throw CInterruptedExeception();
  throw CMessageException("Read Error");
}

}  // namespace

CSharedMemoryChannel::CSharedMemoryChannel(ChannelInterruptSignal* signal, uint8_t polling)
    : signal_(signal),
      polling_(polling),
      closing_(win::CreateEventW(nullptr, true, false, nullptr)),
      read_event_(win::CreateEventW(nullptr, true, false, nullptr)),
      write_event_(win::CreateEventW(nullptr, true, false, nullptr)),
      pipe_(win::INVALID_HANDLE_VALUE) {
  if (closing_ == nullptr) throw KQException("unable to create the closing event");
}

CSharedMemoryChannel::~CSharedMemoryChannel() {
  try {
    Close();
  } catch (...) {
  }
  win::CloseHandle(closing_);
  for (win::HANDLE event : {read_event_, write_event_}) {
    if (event != nullptr) win::CloseHandle(event);
  }
}

bool CSharedMemoryChannel::IsOpen() const {
  KQMonitorLock lock(monitor_);
  return Valid(pipe_);
}

bool CSharedMemoryChannel::Open() {
  std::string name;
  {
    KQMonitorLock lock(monitor_);
    if (Valid(pipe_)) return true;
    full_name_ = "\\\\.\\pipe\\" + GetName();
    name = full_name_;
  }
  win::SECURITY_ATTRIBUTES attributes{};
  void* descriptor = KQSecurityUtilsWin::createPipeSecurityAttributes(&attributes);
  if (descriptor == nullptr) return false;
  KQSecurityUtilsWin::CLocalFreeGuard descriptor_guard(descriptor);

  uint64_t busy_since = 0;
  for (;;) {
    if (signal_ != nullptr && signal_->IsRaised()) return false;
    uint32_t error;
    {
      KQMonitorLock lock(monitor_);
      if (Valid(pipe_)) break;
      win::ResetEvent(closing_);
      pipe_ = win::CreateFileA(name.c_str(), win::GENERIC_READ | win::GENERIC_WRITE, 0, &attributes,
                               win::OPEN_EXISTING,
                               win::FILE_FLAG_OVERLAPPED | win::SECURITY_SQOS_PRESENT | win::SECURITY_IDENTIFICATION,
                               nullptr);
      if (Valid(pipe_)) break;
      error = win::GetLastError();
    }
    if (error == win::ERROR_FILE_NOT_FOUND) throw CMessageNoChannelException();
    if (error != win::ERROR_PIPE_BUSY) throw CMessageException("Problem Opening channel");

    const uint32_t busy_wait = busy_wait_ms_.load();
    bool free = win::WaitNamedPipeA(name.c_str(), busy_wait);
    if (free) {
      // A wait here answers at once for a served pipe, so the time a pipe
      // stays busy is measured and bounded here.
      const uint64_t now = win::GetTickCount64();
      if (busy_since == 0) busy_since = now;
      free = now - busy_since < busy_wait && Pause(std::min(kBusyRetryMs, busy_wait));
    }
    if (!free) {
      if (signal_ != nullptr && signal_->IsRaised()) return false;
      if (gBusyCount.fetch_sub(1) > 0) throw CTimeOutException();
      throw CMessageException("Problem Opening channel, all pipe instances are busy");
    }
  }
  KQMonitorLock lock(monitor_);
  if (!Valid(pipe_)) return false;
  uint32_t mode = win::PIPE_READMODE_MESSAGE;
  win::SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr);
  return true;
}

void CSharedMemoryChannel::Close() {
  KQMonitorLock lock(monitor_);
  if (!Valid(pipe_)) return;
  // Every pending operation completes as aborted before the handle goes;
  // the closing event wakes the threads that wait for them.
  win::CancelIoEx(pipe_, nullptr);
  win::SetEvent(closing_);
  win::CloseHandle(pipe_);
  pipe_ = win::INVALID_HANDLE_VALUE;
}

void CSharedMemoryChannel::Send(const CMessage& message) { SendWithTimeout(message, win::INFINITE); }

void CSharedMemoryChannel::Receive(CMessage& message) { ReceiveWithTimeout(message, win::INFINITE); }

void CSharedMemoryChannel::SendWithTimeout(const CMessage& message, uint32_t milliseconds) {
  SendMessageFrame(message, *this, milliseconds);
}

void CSharedMemoryChannel::ReceiveWithTimeout(CMessage& message, uint32_t milliseconds) {
  ReceiveMessageFrame(&message, *this, milliseconds, max_length_.load());
}

void CSharedMemoryChannel::SendReceive(const CMessage& request, CMessage& response, uint32_t milliseconds) {
  SendWithTimeout(request, milliseconds);
  ReceiveWithTimeout(response, milliseconds);
}

void CSharedMemoryChannel::ReadBytes(void* buffer, uint32_t count, uint32_t milliseconds) {
  Transfer(false, buffer, count, milliseconds);
}

void CSharedMemoryChannel::WriteBytes(const void* buffer, uint32_t count, uint32_t milliseconds) {
  // The pipe layer only reads a write's buffer.
  Transfer(true, const_cast<void*>(buffer), count, milliseconds);
}

void CSharedMemoryChannel::Transfer(bool write, void* buffer, uint32_t count, uint32_t milliseconds) {
  // One reader and one writer at a time, so each direction keeps its event;
  // every operation resets it when it starts.
  const win::HANDLE event = write ? write_event_ : read_event_;
  if (event == nullptr) throw CMessageException("Failed to create connection");
  win::OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  win::HANDLE issued;
  std::string probe_name;
  uint32_t moved = 0;
  uint32_t error = win::ERROR_SUCCESS;
  {
    KQMonitorLock lock(monitor_);
    if (!Valid(pipe_)) throw CInterruptedExeception();
    issued = pipe_;
    if (polling_) probe_name = full_name_;
    const bool done = write ? win::WriteFile(pipe_, buffer, count, &moved, &overlapped)
                            : win::ReadFile(pipe_, buffer, count, &moved, &overlapped);
    if (!done) error = win::GetLastError();
  }
  if (error == win::ERROR_SUCCESS) return CheckSize(moved, count);
  if (error != win::ERROR_IO_PENDING) ThrowTransferError(write, error);

  const uint32_t waited = Wait(event, probe_name, milliseconds);
  KQMonitorLock lock(monitor_);
  // A channel closed (and perhaps opened again) meanwhile has cancelled
  // this operation already; the handle is not reused.
  if (pipe_ != issued) throw CInterruptedExeception();
  if (waited != win::WAIT_OBJECT_0) {
    // Cancel before the buffer and the OVERLAPPED go out of scope. An
    // operation that completed just before keeps its data.
    win::CancelIoEx(pipe_, &overlapped);
    if (win::GetOverlappedResult(pipe_, &overlapped, &moved, true) && moved == count) return;
    if (waited == win::WAIT_TIMEOUT) throw CTimeOutException();
    throw CInterruptedExeception();
  }
  if (!win::GetOverlappedResult(pipe_, &overlapped, &moved, true)) {
    error = win::GetLastError();
    if (error == win::ERROR_BROKEN_PIPE || error == win::ERROR_PIPE_NOT_CONNECTED || error == win::ERROR_NO_DATA ||
        error == win::ERROR_OPERATION_ABORTED) {
      throw CInterruptedExeception();
    }
    if (error == win::ERROR_MORE_DATA) throw CMessageException("Message field of wrong size");
    throw CMessageException("unexpected error");
  }
  CheckSize(moved, count);
}

uint32_t CSharedMemoryChannel::Wait(win::HANDLE io_event, const std::string& name, uint32_t milliseconds) {
  win::HANDLE handles[3] = {io_event, closing_, nullptr};
  uint32_t count = 2;
  if (signal_ != nullptr) {
    handles[1] = signal_->event();
    handles[2] = closing_;
    count = 3;
  }
  // Answers in the fixed order: 0 the I/O, 1 the interrupt, 2 closing.
  auto indexed = [count](uint32_t result) { return count == 2 && result == 1 ? 2u : result; };
  if (!polling_) return indexed(win::WaitForMultipleObjectsEx(count, handles, false, milliseconds, true));

  uint64_t waited = 0;
  for (;;) {
    if (!win::WaitNamedPipeA(name.c_str(), 0) && win::GetLastError() == win::ERROR_FILE_NOT_FOUND) return 1;
    const uint64_t left = milliseconds == win::INFINITE ? kPollSliceMs : milliseconds - waited;
    const uint32_t slice = static_cast<uint32_t>(std::min<uint64_t>(left, kPollSliceMs));
    const uint32_t result = win::WaitForMultipleObjectsEx(count, handles, false, slice, true);
    if (result != win::WAIT_TIMEOUT) return indexed(result);
    if (milliseconds != win::INFINITE) {
      waited += slice;
      if (waited >= milliseconds) return win::WAIT_TIMEOUT;
    }
  }
}

bool CSharedMemoryChannel::Pause(uint32_t milliseconds) {
  if (signal_ == nullptr) {
    win::Sleep(milliseconds);
    return true;
  }
  return win::WaitForSingleObject(signal_->event(), milliseconds) == win::WAIT_TIMEOUT;
}
