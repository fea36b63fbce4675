/*
 * Keeps the list of subscribed clients and writes notifications to them, recording the outcome in
 * the journal. Sends work on a copy of the list taken by Targets, so the mutex is not held during
 * slow pipe writes, and the shared pointers keep a PipeEnd alive even if it is unsubscribed
 * meanwhile. Version and time-out come from the script current at the moment of sending.
 */
#include "standins/synchronizer/Notifier.h"

#include <unistd.h>

#include <algorithm>

#include "platform/sync/sync.h"
#include "standins/synchronizer/Frame.h"

namespace nimbrel::sync {

void Notifier::Subscribe(const std::shared_ptr<PipeEnd>& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.push_back(client);
}

// Matches by identity; an unknown client changes nothing. A send that already copied the list may
// still write to this client afterwards.
void Notifier::Unsubscribe(const PipeEnd* client) {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c.get() == client; }),
                 clients_.end());
}

// A given client is used alone, whether or not it is subscribed.
std::vector<std::shared_ptr<PipeEnd>> Notifier::Targets(const std::shared_ptr<PipeEnd>& client) {
  if (client) return {client};
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_;
}

size_t Notifier::SendText(const std::string& text, uint32_t frame_type, uint32_t version,
                          const std::vector<std::shared_ptr<PipeEnd>>& targets) {
  std::string error;
  const auto script = control_.Current(&error);
  Frame frame;
  frame.version = version;
  frame.sender = static_cast<uint32_t>(getpid());
  frame.type = frame_type;
  frame.payload = text;
  size_t reached = 0;
  for (const auto& target : targets) {
    // Clients are served in turn, so a slow one delays those after it. A failed write is only left
    // out of the count: one time-out among three clients gives 2.
    if (WriteFrame(*target, frame, script->field_timeout_ms) == Io::kOk) ++reached;
  }
  journal_.Write("notification", {{"frame_type", frame_type}, {"text", text}, {"reached", reached}});
  return reached;
}

size_t Notifier::Send(uint32_t type, const std::vector<std::pair<std::string, std::string>>& pairs,
                      uint32_t frame_type) {
  // The type goes first, ahead of the caller's pairs.
  std::vector<std::pair<std::string, std::string>> all{{"type", std::to_string(type)}};
  all.insert(all.end(), pairs.begin(), pairs.end());
  std::string error;
  const uint32_t version = control_.Current(&error)->version;
  return SendText(JoinPairs("Notification", all, true), frame_type, version, Targets(nullptr));
}

void Notifier::SendItem(const NotifyItem& item, const std::shared_ptr<PipeEnd>& client) {
  // The stop event serves as an interruptible sleep. Because the targets are gathered after it, a
  // client that subscribes during the delay is included.
  if (item.delay_ms > 0 && win::WaitForSingleObject(stop_, static_cast<uint32_t>(item.delay_ms)) != win::WAIT_TIMEOUT) {
    return;  // stopping
  }
  std::string error;
  const auto script = control_.Current(&error);
  const uint32_t version = item.version.value_or(script->version);
  const auto targets = Targets(client);
  // An item does one thing: close wins over garbage, garbage over pairs, and pairs over text.
  if (item.close) {
    for (const auto& t : targets) win::DisconnectNamedPipe(t->handle());
    journal_.Write("notification_close", {{"clients", targets.size()}});
    return;
  }
  if (!item.garbage.empty()) {
    Frame like;
    like.version = version;
    like.sender = static_cast<uint32_t>(getpid());
    like.type = item.frame_type;
    like.payload = "Notification?type=0";
    for (const auto& t : targets) {
      Io io;
      WriteGarbage(*t, item.garbage, like, script->field_timeout_ms, &io);
    }
    journal_.Write("notification_garbage", {{"garbage", item.garbage}, {"clients", targets.size()}});
    return;
  }
  // Unlike Send, this adds no type, so a scripted item has to list its own among the pairs.
  const std::string text = item.pairs.empty() ? item.text : JoinPairs("Notification", item.pairs, true);
  SendText(text, item.frame_type, version, targets);
}

}  // namespace nimbrel::sync
