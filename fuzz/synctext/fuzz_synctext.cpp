// Input: a run of records, each a 2-byte little-endian length and its bytes
// (the last one cut to what is left). The records are read as one frame;
// the frame's text, or without a frame the first record, is then parsed as
// a reply and as a notification, and the notification routed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/KQException.h"
#include "synchronizer/channel/CMessage.h"
#include "synchronizer/client/NotificationRoute.h"
#include "synchronizer/commands/CommandText.h"

namespace {

// Hands out the records as pipe messages, each of exactly its size.
class Records : public CMessageTransport {
 public:
  explicit Records(std::vector<std::string> records) : records_(std::move(records)) {}
  void ReadBytes(void* buffer, uint32_t count, uint32_t) override {
    if (next_ >= records_.size()) throw KQException("no more records");
    const std::string& record = records_[next_++];
    if (record.size() != count) throw KQException("wrong size");
    if (count != 0) std::memcpy(buffer, record.data(), count);
  }
  void WriteBytes(const void*, uint32_t, uint32_t) override {}

 private:
  std::vector<std::string> records_;
  size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> records;
  for (size_t at = 0; at + 2 <= size;) {
    size_t length = data[at] | size_t{data[at + 1]} << 8;
    at += 2;
    length = std::min(length, size - at);
    records.emplace_back(reinterpret_cast<const char*>(data + at), length);
    at += length;
  }
  std::string text = records.empty() ? std::string() : records[0];
  CMessage message;
  try {
    Records transport(records);
    ReceiveMessageFrame(&message, transport, 0, 1 << 16);
    if (message.size() != 0) {
      if (message.data()[message.size() - 1] != '\0') __builtin_trap();
      text.assign(message.data(), message.size() - 1);
    }
  } catch (const KQException&) {
  }

  CommandReply reply;
  const size_t question = text.find('?');
  if (question != std::string::npos) ParseCommandReply(std::string_view(text).substr(question + 1), &reply);
  NotificationPairs pairs;
  ParseNotificationText(text, &pairs);
  const NotificationRoute route = RouteNotification(pairs);
  if (route.kind == NotificationKind::kIgnored && !route.uuid.empty()) __builtin_trap();  // a uuid is only taken for a route
  return 0;
}
