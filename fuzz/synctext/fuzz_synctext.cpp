// Input: a run of records, each a 2-byte little-endian length and its bytes
// (the last one cut to what is left). The records are read as one frame;
// the frame's text, or without a frame the first record, is then parsed as
// a reply and as a notification, and the notification routed.
//
// Round trips: a frame read is sent again and must come back field for
// field; the text sent as a frame's payload must come back within the cap
// and be refused above it; the pairs parsed are built into a command text
// that parses back to the same pairs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fuzz/support/Check.h"
#include "runtime/base/KQException.h"
#include "runtime/uri/UrlCodec.h"
#include "synchronizer/channel/CMessage.h"
#include "synchronizer/channel/CMessageException.h"
#include "synchronizer/client/NotificationRoute.h"
#include "synchronizer/commands/CommandText.h"

namespace {

// Pipe messages in memory: reads hand out `records` in order, each of
// exactly its size; writes are kept in `written`.
class Pipe : public CMessageTransport {
 public:
  explicit Pipe(std::vector<std::string> records) : records(std::move(records)) {}
  void ReadBytes(void* buffer, uint32_t count, uint32_t) override {
    if (next >= records.size()) throw KQException("no more records");
    const std::string& record = records[next++];
    if (record.size() != count) throw KQException("wrong size");
    if (count != 0) std::memcpy(buffer, record.data(), count);
  }
  void WriteBytes(const void* buffer, uint32_t count, uint32_t) override {
    written.push_back(count == 0 ? std::string() : std::string(static_cast<const char*>(buffer), count));
  }

  std::vector<std::string> records;
  size_t next = 0;
  std::vector<std::string> written;
};

std::string Word(uint32_t word) {
  const char bytes[4] = {static_cast<char>(word), static_cast<char>(word >> 8), static_cast<char>(word >> 16),
                         static_cast<char>(word >> 24)};
  return std::string(bytes, 4);
}

// A frame read is written again as it was read, its payload with the NUL
// the reader added, and reads back the same.
void CheckResent(const CMessage& message, const std::vector<std::string>& read) {
  Pipe out({});
  SendMessageFrame(message, out, 0);
  const std::vector<std::string>& sent = out.written;
  FUZZ_CHECK(sent.size() == read.size());
  const size_t length_field = sent.size() - 2;
  for (size_t i = 0; i < length_field; ++i) FUZZ_CHECK(sent[i] == read[i]);
  FUZZ_CHECK(sent[length_field] == Word(message.size()) && message.size() == read.back().size() + 1);
  FUZZ_CHECK(sent.back() == read.back() + std::string(1, '\0'));

  Pipe back(sent);
  CMessage again;
  ReceiveMessageFrame(&again, back, 0, message.size());
  FUZZ_CHECK(back.next == sent.size());
  FUZZ_CHECK(again.type() == message.type() && again.sender() == message.sender() &&
        again.version() == message.version() && again.extra() == message.extra());
  FUZZ_CHECK(again.size() == message.size() + 1 && std::memcmp(again.data(), message.data(), message.size()) == 0 &&
        again.data()[message.size()] == '\0');
}

// `payload` sent in a frame of the given version reads back whole when the
// cap allows it, and is refused before its payload is read when not.
void CheckSent(std::string_view payload, uint32_t type, uint32_t version, uint32_t cap) {
  CMessage message(type, payload.data(), static_cast<uint32_t>(payload.size()));
  FUZZ_CHECK(message.size() == payload.size());
  message.set_version(version);
  Pipe pipe({});
  try {
    SendMessageFrame(message, pipe, 0);
  } catch (const CMessageException&) {
    FUZZ_CHECK(version != kMessageVersion10 && version != kMessageVersion11 && pipe.written.empty());
    return;
  }
  FUZZ_CHECK(version == kMessageVersion10 || version == kMessageVersion11);
  FUZZ_CHECK(pipe.written.size() == (version == kMessageVersion11 ? 7u : 6u) && pipe.written.back() == payload);

  Pipe back(pipe.written);
  CMessage received(77, "x", 1);
  try {
    ReceiveMessageFrame(&received, back, 0, cap);
  } catch (const CMessageException&) {
    FUZZ_CHECK(payload.size() > cap && back.next == back.records.size() - 1);
    return;
  }
  FUZZ_CHECK(payload.size() <= cap && back.next == back.records.size());
  if (payload.empty()) {
    FUZZ_CHECK(received.type() == 77 && received.size() == 1);  // left as it was
    return;
  }
  FUZZ_CHECK(received.type() == type && received.sender() == message.sender() && received.version() == version &&
        received.extra() == 0);
  FUZZ_CHECK(received.size() == payload.size() + 1 && std::memcmp(received.data(), payload.data(), payload.size()) == 0 &&
        received.data()[payload.size()] == '\0');
}

std::string Decoded(const std::string& value) {
  const UrlDecodedValue decoded = UrlDecodeAlloc(value.data(), value.size());
  return decoded ? std::string(decoded.view()) : std::string();
}

// Pairs built into a command text parse back as a notification; as a reply
// too, its values still encoded, when no key holds a "=" or ";" (which the
// reply format splits at).
void CheckCommandText(const std::unordered_map<std::string, std::string>& pairs) {
  std::string text;
  FUZZ_CHECK(BuildCommandText("Command", pairs, &text));
  FUZZ_CHECK(text.compare(0, 7, "Command") == 0 && (pairs.empty() ? text.size() == 7 : text[7] == '?'));
  NotificationPairs notification;
  ParseNotificationText(text, &notification);
  FUZZ_CHECK(notification == pairs);

  for (const auto& pair : pairs) {
    if (pair.first.find_first_of("=;") != std::string::npos) return;
  }
  CommandReply reply;
  if (!pairs.empty()) ParseCommandReply(std::string_view(text).substr(8), &reply);
  FUZZ_CHECK(reply.size() == pairs.size());
  for (const auto& [key, value] : reply) FUZZ_CHECK(Decoded(value) == pairs.at(key));
}

void CheckRoute(const NotificationPairs& pairs, const NotificationRoute& route) {
  if (route.kind == NotificationKind::kIgnored) {
    FUZZ_CHECK(route.uuid.empty());  // a uuid is only taken for a route
    return;
  }
  auto type = pairs.find("type");
  int32_t number = -1;
  FUZZ_CHECK(type != pairs.end() && ParseDecimalInt32(type->second, &number));
  const bool upload = number >= 0 && number <= 3;
  FUZZ_CHECK(!upload || pairs.count("resourceID") == 1);
  FUZZ_CHECK(route.progress <= 100 && (route.kind == NotificationKind::kUploadProgress || route.progress == 0));
  FUZZ_CHECK(route.asset_id.empty() || (route.kind == NotificationKind::kUploadDone && UsableAssetId(route.asset_id) == route.asset_id));
  const bool named = route.kind == NotificationKind::kCollectionCreated || route.kind == NotificationKind::kShareLinkTemplate;
  FUZZ_CHECK(named != route.uuid.empty());
  if (number == 0 || number >= 4) {
    auto document = pairs.find("jsonresponse");
    FUZZ_CHECK(route.document == (document == pairs.end() ? std::string() : document->second));
  } else {
    FUZZ_CHECK(route.document.empty());
  }
}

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
  Pipe pipe(records);
  bool framed = false;
  try {
    ReceiveMessageFrame(&message, pipe, 0, 1 << 16);
    framed = message.size() != 0;
  } catch (const KQException&) {
  }
  if (framed) {
    FUZZ_CHECK(message.data()[message.size() - 1] == '\0');
    text.assign(message.data(), message.size() - 1);
    CheckResent(message, std::vector<std::string>(records.begin(), records.begin() + pipe.next));
  }

  // The last byte picks the version and whether the payload just fits.
  const uint8_t knob = size != 0 ? data[size - 1] : 0;
  const uint32_t versions[] = {kMessageVersion10, kMessageVersion11, kMessageVersion11 + knob};
  const uint32_t cap = knob & 4 ? static_cast<uint32_t>(text.size()) : static_cast<uint32_t>(text.size()) - 1;
  CheckSent(text, size, versions[knob % 3], std::min<uint32_t>(cap, kLargestMessageLength));

  CommandReply reply;
  const size_t question = text.find('?');
  if (question != std::string::npos) {
    ParseCommandReply(std::string_view(text).substr(question + 1), &reply);
    for (const auto& [key, value] : reply) FUZZ_CHECK(key.find_first_of("&=") == std::string::npos && value.find('&') == std::string::npos);
    CheckCommandText(reply);
  }
  NotificationPairs pairs;
  ParseNotificationText(text, &pairs);
  for (const auto& [key, value] : pairs) FUZZ_CHECK(key.find('&') == std::string::npos);
  CheckCommandText(pairs);
  CheckRoute(pairs, RouteNotification(pairs));
  return 0;
}
