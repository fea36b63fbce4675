/*
 * Holds a message's payload and moves whole frames over a transport, one transport call per field.
 * Sending and receiving must walk the fields in the same order, with the version word deciding
 * whether the extra word is present. A receive fills the message only after the complete frame has
 * arrived.
 */
#include "synchronizer/channel/CMessage.h"

#include <cstring>
#include <new>

#include "platform/system/system.h"
#include "runtime/base/KQException.h"
#include "synchronizer/channel/CMessageException.h"

CMessage::CMessage() : type_(0), sender_(win::GetCurrentProcessId()) {}

CMessage::CMessage(uint32_t type, const void* data, uint32_t length) : CMessage() {
  SetContent(type, sender_, data, length);
}

CMessage::~CMessage() = default;

void CMessage::SetContent(uint32_t type, uint32_t sender, const void* data, uint32_t length) {
  type_ = type;
  sender_ = sender;
  // The old data goes and the size becomes 0 before anything can fail, so size and pointer agree
  // on each way out. Type and sender keep their new values even when the copy is not made.
  data_.reset();
  size_ = 0;
  if (length == 0 || data == nullptr) return;
  data_.reset(new (std::nothrow) char[length]);
  if (!data_) return;
  std::memcpy(data_.get(), data, length);
  size_ = length;
}

std::string_view CMessage::text() const {
  if (!data_) return {};
  const void* nul = std::memchr(data_.get(), '\0', size_);
  // A received "OK" has size 3 with its added NUL and gives a text of 2 characters. The search is
  // bounded by the size because data set locally need not hold a NUL.
  return {data_.get(), nul ? static_cast<size_t>(static_cast<const char*>(nul) - data_.get()) : size_};
}

namespace {

// Shifting the bytes out fixes the order whatever the host's: 0x11000 goes out as 00 10 01 00.
void WriteWord(CMessageTransport& transport, uint32_t word, uint32_t milliseconds) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
                                  static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
  transport.WriteBytes(bytes, sizeof bytes, milliseconds);
}

uint32_t ReadWord(CMessageTransport& transport, uint32_t milliseconds) {
  unsigned char bytes[4] = {0, 0, 0, 0};
  transport.ReadBytes(bytes, sizeof bytes, milliseconds);
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

}  // namespace

void SendMessageFrame(const CMessage& message, CMessageTransport& transport, uint32_t milliseconds) {
  const uint32_t version = message.version();
  if (version != kMessageVersion10 && version != kMessageVersion11) throw CMessageException("Unsupported version");
  WriteWord(transport, kMessageMagic, milliseconds);
  WriteWord(transport, version, milliseconds);
  if (version == kMessageVersion11) WriteWord(transport, message.extra(), milliseconds);
  WriteWord(transport, message.sender(), milliseconds);
  WriteWord(transport, message.type(), milliseconds);
  WriteWord(transport, message.size(), milliseconds);
  // Called for size 0 as well, since the receiver reads a payload message after each length.
  transport.WriteBytes(message.data(), message.size(), milliseconds);
}

void ReceiveMessageFrame(CMessage* message, CMessageTransport& transport, uint32_t milliseconds,
                         uint32_t max_length) {
  if (ReadWord(transport, milliseconds) != kMessageMagic) throw CMessageException("Invalid Message Header");
  const uint32_t version = ReadWord(transport, milliseconds);
  uint32_t extra = 0;
  if (version == kMessageVersion11) {
    extra = ReadWord(transport, milliseconds);
  } else if (version != kMessageVersion10) {
    throw CMessageException("Unsupported version");
  }
  const uint32_t sender = ReadWord(transport, milliseconds);
  const uint32_t type = ReadWord(transport, milliseconds);
  const uint32_t length = ReadWord(transport, milliseconds);
  // Checked before the allocation, so the peer's number cannot ask for more than the limit. The
  // fixed cap also holds when the caller passes a larger `max_length`, and it keeps length + 1
  // below from overflowing.
  if (length > max_length || length > kLargestMessageLength) throw CMessageException("Message too long");
  if (length == 0) {
    // The empty payload is a pipe message of its own; left unread it would
    // be taken for the next frame's magic.
    transport.ReadBytes(nullptr, 0, milliseconds);
    return;
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[length + 1]);
  if (!buffer) throw KQException("unable to allocate memory");
  transport.ReadBytes(buffer.get(), length, milliseconds);
  buffer[length] = '\0';
  // Nothing is stored until the last read has succeeded, so a time-out or error part way leaves
  // `message` as it was.
  message->type_ = type;
  message->sender_ = sender;
  message->data_ = std::move(buffer);
  message->size_ = length + 1;
  message->version_ = version;
  message->extra_ = extra;
}
