// One message of the synchronizer's pipe protocol, and its frame.
//
// A frame is a run of pipe messages, one per field, all words 32-bit
// little-endian:
//   magic 0xFFFE00FF | version 0x10000 or 0x11000 | extra (0x11000 only) |
//   sender process id | type | length | payload (length bytes, no NUL)
// The payload is always written, an empty one as an empty pipe message.
// Each field must arrive as a pipe message of exactly its size; anything
// shorter or longer is an error, never cut or padded.
//
// The sender's process id is kept as received and never trusted.
#ifndef NIMBREL_SYNCHRONIZER_CHANNEL_CMESSAGE_H_
#define NIMBREL_SYNCHRONIZER_CHANNEL_CMESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

constexpr uint32_t kMessageMagic = 0xFFFE00FF;
constexpr uint32_t kMessageVersion10 = 0x10000;
constexpr uint32_t kMessageVersion11 = 0x11000;  // carries the extra word
// The largest payload a frame may announce unless the channel is set to
// accept less or more.
constexpr uint32_t kDefaultMaxMessageLength = 16u << 20;
// No announced length above this is ever accepted.
constexpr uint32_t kLargestMessageLength = 0x7FFFFFFE;

// Message types in use.
constexpr uint32_t kMessageRegistration = 0;  // "RegisterNotification", on the notification pipe
constexpr uint32_t kMessageCommand = 2;       // a command text, on the commands pipe
constexpr uint32_t kMessageNotification = 8;  // 8 and 9: a notification text
constexpr uint32_t kMessageNotificationAlt = 9;

class CMessageTransport;

class CMessage {
 public:
  // Type 0, this process's id, no data, extra 0, version 0x11000.
  CMessage();
  // The same with a copy of `length` bytes of `data` (no NUL added). A null
  // `data` with a non-zero length, or a copy that cannot be allocated,
  // leaves the message without data and with size 0.
  CMessage(uint32_t type, const void* data, uint32_t length);
  virtual ~CMessage();
  CMessage(const CMessage&) = delete;
  CMessage& operator=(const CMessage&) = delete;

  // Replaces type, sender and data under the constructor's rules.
  void SetContent(uint32_t type, uint32_t sender, const void* data, uint32_t length);

  uint32_t type() const { return type_; }
  uint32_t sender() const { return sender_; }
  // Bytes of data; a received payload counts its added NUL.
  uint32_t size() const { return size_; }
  const char* data() const { return data_.get(); }
  uint32_t extra() const { return extra_; }
  uint32_t version() const { return version_; }
  void set_version(uint32_t version) { version_ = version; }

  // The data up to its first NUL (all of it when it holds none).
  std::string_view text() const;

 private:
  friend void ReceiveMessageFrame(CMessage* message, CMessageTransport& transport, uint32_t milliseconds,
                                  uint32_t max_length);

  uint32_t type_;
  uint32_t sender_;
  uint32_t size_ = 0;
  std::unique_ptr<char[]> data_;
  uint32_t extra_ = 0;
  uint32_t version_ = kMessageVersion11;
};

// What a frame travels over: each call moves exactly one pipe message of
// exactly `count` bytes within `milliseconds`, or throws (CMessageException
// and its kinds).
class CMessageTransport {
 public:
  virtual ~CMessageTransport() = default;
  virtual void ReadBytes(void* buffer, uint32_t count, uint32_t milliseconds) = 0;
  virtual void WriteBytes(const void* buffer, uint32_t count, uint32_t milliseconds) = 0;
};

// Writes the frame of `message`, each field given the full time-out.
// CMessageException "Unsupported version" for a version other than the two,
// before anything is written.
void SendMessageFrame(const CMessage& message, CMessageTransport& transport, uint32_t milliseconds);

// Reads one frame into `message`, each field given the full time-out. A
// payload of n bytes gives a message of size n + 1 whose last byte is NUL,
// with the frame's type, sender, version and extra word. A frame of length
// 0 has its empty payload consumed and leaves `message` as it was.
// CMessageException "Invalid Message Header" (wrong magic), "Unsupported
// version", "Message too long" (a length above `max_length`, which is
// capped at kLargestMessageLength); KQException "unable to allocate memory".
// After any of these the pipe is inside a frame and must be closed.
void ReceiveMessageFrame(CMessage* message, CMessageTransport& transport, uint32_t milliseconds,
                         uint32_t max_length = kDefaultMaxMessageLength);

#endif  // NIMBREL_SYNCHRONIZER_CHANNEL_CMESSAGE_H_
