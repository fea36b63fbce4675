/*
 * Moves single pipe messages with overlapped calls and builds frames out of them, one message per
 * field. Accept, Write and Read each start an operation with an event of its own and, if it is
 * pending, hand it to a shared helper that enforces the time-out. Frame reading and writing are
 * sequences of these calls that stop at the first failure, so a failed frame may have been partly
 * transferred.
 */
#include "tests/synchronizer/support/RawPipeServer.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/pipe/pipe.h"
#include "platform/sync/sync.h"
#include "platform/text/utf.h"

namespace nimbrel::test {
namespace {

// A manual-reset event, initially unsignalled, owned for the length of one operation.
class Event {
 public:
  Event() : handle_(win::CreateEventW(nullptr, true, false, nullptr)) {}
  ~Event() { win::CloseHandle(handle_); }
  win::HANDLE get() const { return handle_; }

 private:
  win::HANDLE handle_;
};

// Waits for an overlapped operation; cancels it after the time-out.
bool Finish(win::HANDLE pipe, win::OVERLAPPED* overlapped, uint32_t timeout_ms, uint32_t* moved, uint32_t* error) {
  if (win::WaitForSingleObject(overlapped->hEvent, timeout_ms) != win::WAIT_OBJECT_0) {
    // Cancelling is only a request. The blocking call below waits until the operation has really
    // ended, so the caller's OVERLAPPED and buffer can go out of scope. An operation that
    // completed just before the cancel still counts as a success.
    win::CancelIoEx(pipe, overlapped);
  }
  if (win::GetOverlappedResult(pipe, overlapped, moved, true)) return true;
  if (error != nullptr) *error = win::GetLastError();
  return false;
}

}  // namespace

std::string FreshChannelName(const std::string& hint) {
  static std::atomic<int> counter{0};
  // The process id separates programs and the counter separates calls: in process 1234 the first
  // call with "Commands" ends in "1234-0-Commands".
  return "tests\\sync\\" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + hint;
}

RawPipeServer::RawPipeServer(const std::string& channel_name) {
  const std::u16string name = nimbrel::text::Utf8ToUtf16("\\\\.\\pipe\\" + channel_name);
  pipe_ = win::CreateNamedPipeW(name.c_str(), win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_OVERLAPPED,
                                win::PIPE_TYPE_MESSAGE | win::PIPE_READMODE_MESSAGE | win::PIPE_WAIT, 1, 0, 0, 0,
                                nullptr);
  // Null is the one mark for "no pipe", which ok() and Close() both test.
  if (pipe_ == win::INVALID_HANDLE_VALUE) pipe_ = nullptr;
}

RawPipeServer::~RawPipeServer() { Close(); }

void RawPipeServer::Close() {
  if (pipe_ != nullptr) win::CloseHandle(pipe_);
  // Makes a second Close, such as the destructor's, do nothing.
  pipe_ = nullptr;
}

bool RawPipeServer::Accept(uint32_t timeout_ms) {
  Event event;
  win::OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  if (win::ConnectNamedPipe(pipe_, &overlapped)) return true;
  const uint32_t error = win::GetLastError();
  // The client may connect before this call is made; that is reported as an error but means
  // success.
  if (error == win::ERROR_PIPE_CONNECTED) return true;
  if (error != win::ERROR_IO_PENDING) return false;
  uint32_t moved = 0;
  return Finish(pipe_, &overlapped, timeout_ms, &moved, nullptr);
}

void RawPipeServer::Disconnect() { win::DisconnectNamedPipe(pipe_); }

bool RawPipeServer::Write(std::string_view record) {
  Event event;
  win::OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  uint32_t moved = 0;
  if (win::WriteFile(pipe_, record.data(), static_cast<uint32_t>(record.size()), &moved, &overlapped)) return true;
  if (win::GetLastError() != win::ERROR_IO_PENDING) return false;
  return Finish(pipe_, &overlapped, 10000, &moved, nullptr);
}

bool RawPipeServer::WriteWord(uint32_t word) {
  // Lowest byte first, whatever the host's order: 0xFFFE00FF goes out as FF 00 FE FF.
  const char bytes[4] = {static_cast<char>(word), static_cast<char>(word >> 8), static_cast<char>(word >> 16),
                         static_cast<char>(word >> 24)};
  return Write(std::string_view(bytes, 4));
}

bool RawPipeServer::WriteFrame(uint32_t type, std::string_view payload, uint32_t version, uint32_t extra,
                               uint32_t sender) {
  bool ok = WriteWord(0xFFFE00FF) && WriteWord(version);
  // Only this version carries the extra word, making seven messages instead of six. ReadFrame
  // applies the same condition.
  if (version == 0x11000) ok = ok && WriteWord(extra);
  return ok && WriteWord(sender) && WriteWord(type) && WriteWord(static_cast<uint32_t>(payload.size())) &&
         Write(payload);
}

bool RawPipeServer::Read(std::string* record, uint32_t timeout_ms, uint32_t* error) {
  // A message has to fit into this 1 MiB buffer, which is cut to the received size at the end.
  record->assign(1 << 20, '\0');
  Event event;
  win::OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  uint32_t moved = 0;
  bool done = win::ReadFile(pipe_, record->data(), static_cast<uint32_t>(record->size()), &moved, &overlapped);
  if (!done) {
    if (win::GetLastError() != win::ERROR_IO_PENDING) {
      if (error != nullptr) *error = win::GetLastError();
      record->clear();
      return false;
    }
    done = Finish(pipe_, &overlapped, timeout_ms, &moved, error);
  }
  record->resize(done ? moved : 0);
  return done;
}

bool RawPipeServer::ReadFrame(RawFrame* frame, uint32_t timeout_ms, uint32_t rest_timeout_ms, uint32_t* error) {
  std::string record;
  uint32_t wait = timeout_ms;
  auto next = [&](std::string* into) {
    if (!Read(into, wait, error)) return false;
    wait = rest_timeout_ms;
    // Sizes are appended, so the caller should pass a fresh frame. After a failure, an empty list
    // tells that not even the first message came, which FakeSynchronizer uses to recognise an idle
    // client.
    frame->record_sizes.push_back(static_cast<uint32_t>(into->size()));
    return true;
  };
  auto word = [&](uint32_t* value) {
    // A field of the wrong size also fails, but leaves *error untouched, so it does not look like
    // a time-out.
    if (!next(&record) || record.size() != 4) return false;
    std::memcpy(value, record.data(), 4);  // little-endian here
    return true;
  };
  if (!word(&frame->magic) || !word(&frame->version)) return false;
  if (frame->version == 0x11000 && !word(&frame->extra)) return false;
  if (!word(&frame->sender) || !word(&frame->type) || !word(&frame->length)) return false;
  // The payload is taken as it came and not compared with the length field, so a test can examine
  // both.
  return next(&frame->payload);
}

}  // namespace nimbrel::test
