/*
 * Runs one thread per pipe, each looping through accept, serve and disconnect until the stop flag
 * is set. The threads meet the test's own thread in the handler, journal, registration count and
 * push queue, all guarded by one mutex, and a condition variable wakes the waiting calls when a
 * command or registration arrives. Waits for a client or for new input are kept short so that the
 * loops return to the flag.
 */
#include "tests/synchronizer/support/FakeSynchronizer.h"

#include <chrono>
#include <utility>

#include "platform/pipe/pipe.h"

namespace nimbrel::test {
namespace {
constexpr uint32_t kIdleMs = 50;  // how often an idle server looks at its stop flag
}  // namespace

FakeSynchronizer::FakeSynchronizer() : FakeSynchronizer(FreshChannelName("Commands"), FreshChannelName("Notification")) {}

FakeSynchronizer::FakeSynchronizer(std::string commands_name, std::string notification_name)
    : commands_name_(std::move(commands_name)),
      notification_name_(std::move(notification_name)),
      commands_(commands_name_),
      notifications_(notification_name_),
      handler_([](const std::string&) { return std::optional<std::string>("OK?"); }) {
  // The threads start in the body, once all the state they use has been initialised.
  command_thread_ = std::thread([this] { ServeCommands(); });
  notification_thread_ = std::thread([this] { ServeNotifications(); });
}

FakeSynchronizer::~FakeSynchronizer() {
  // The flag must come before the joins, and the joins before the pipes and mutex are destroyed. A
  // join may last as long as the read in progress.
  stop_ = true;
  command_thread_.join();
  notification_thread_.join();
}

void FakeSynchronizer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<std::string> FakeSynchronizer::Journal() {
  std::lock_guard<std::mutex> lock(mutex_);
  return journal_;
}

bool FakeSynchronizer::WaitForCommands(const std::string& prefix, size_t count, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    size_t seen = 0;
    // rfind from position 0 matches only at the start of the text. The whole journal is counted,
    // so commands received before the call count too.
    for (const std::string& c : journal_) seen += c.rfind(prefix, 0) == 0;
    return seen >= count;
  });
}

bool FakeSynchronizer::WaitForRegistrations(int count, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return registrations_ >= count; });
}

void FakeSynchronizer::Notify(const std::string& text, uint32_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only queues the text; the notification thread sends it on its next round.
  pushes_.emplace_back(type, text);
}

void FakeSynchronizer::ServeCommands() {
  while (!stop_) {
    if (!commands_.Accept(kIdleMs)) continue;
    while (!stop_) {
      RawFrame frame;
      uint32_t error = 0;
      if (!commands_.ReadFrame(&frame, kIdleMs, 10000, &error)) {
        // A time-out with no message read is mere idleness. Once part of a frame has come, its
        // remaining fields could no longer be told from a new frame, so the client is dropped.
        if (error == win::ERROR_OPERATION_ABORTED && frame.record_sizes.empty()) continue;  // idle
        break;  // the client went, or sent something that is no frame
      }
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        journal_.push_back(frame.payload);
        // The copy lets the handler run without the lock, so it may itself call SetHandler or
        // Journal.
        handler = handler_;
        changed_.notify_all();
      }
      if (std::optional<std::string> reply = handler(frame.payload)) commands_.WriteFrame(2, *reply);
    }
    commands_.Disconnect();
  }
}

void FakeSynchronizer::ServeNotifications() {
  while (!stop_) {
    if (!notifications_.Accept(kIdleMs)) continue;
    RawFrame registration;
    if (notifications_.ReadFrame(&registration, 10000) && registration.type == 0 &&
        registration.payload == "RegisterNotification") {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counting and emptying the queue share one lock, so a notification queued after
      // WaitForRegistrations returns is not discarded.
      ++registrations_;
      changed_.notify_all();
      while (!pushes_.empty()) pushes_.pop_front();  // a new client hears only what comes later
    }
    while (!stop_) {
      std::deque<std::pair<uint32_t, std::string>> pushes;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taking the queue in one swap keeps Notify from waiting behind a slow pipe write.
        pushes.swap(pushes_);
      }
      for (const auto& [type, text] : pushes) notifications_.WriteFrame(type, text);
      // The client never writes again: a read only tells when it has gone.
      std::string record;
      uint32_t error = 0;
      if (!notifications_.Read(&record, kIdleMs, &error) && error == win::ERROR_OPERATION_ABORTED) continue;
      break;
    }
    notifications_.Disconnect();
  }
}

}  // namespace nimbrel::test
