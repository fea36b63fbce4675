// An in-process synchronizer for client tests: it serves the "Commands" and
// "Notification" pipes on fresh names, answers each command through a
// handler (or stays silent), keeps a journal of the commands, counts the
// registrations and pushes notifications to the registered client. It
// takes a new client whenever the old one has gone.
#ifndef NIMBREL_TESTS_SYNCHRONIZER_SUPPORT_FAKESYNCHRONIZER_H_
#define NIMBREL_TESTS_SYNCHRONIZER_SUPPORT_FAKESYNCHRONIZER_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/synchronizer/support/RawPipeServer.h"

namespace nimbrel::test {

class FakeSynchronizer {
 public:
  // The reply text to a command's text, or nothing to stay silent.
  using Handler = std::function<std::optional<std::string>(const std::string& command)>;

  // Answers every command with "OK?" until told otherwise, on fresh channel
  // names or on the ones given (the process client's, say).
  FakeSynchronizer();
  FakeSynchronizer(std::string commands_name, std::string notification_name);
  ~FakeSynchronizer();

  const std::string& commands_name() const { return commands_name_; }
  const std::string& notification_name() const { return notification_name_; }

  void SetHandler(Handler handler);
  // Every command text received, in order.
  std::vector<std::string> Journal();
  // Waits until `count` commands beginning with `prefix` have come.
  bool WaitForCommands(const std::string& prefix, size_t count, uint32_t timeout_ms);
  // Registrations received on the notification pipe.
  bool WaitForRegistrations(int count, uint32_t timeout_ms);
  // Sends a notification frame to the registered client.
  void Notify(const std::string& text, uint32_t type = 8);

 private:
  void ServeCommands();
  void ServeNotifications();

  const std::string commands_name_;
  const std::string notification_name_;
  RawPipeServer commands_;
  RawPipeServer notifications_;
  std::atomic<bool> stop_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  Handler handler_;
  std::vector<std::string> journal_;
  int registrations_ = 0;
  std::deque<std::pair<uint32_t, std::string>> pushes_;

  std::thread command_thread_;
  std::thread notification_thread_;
};

}  // namespace nimbrel::test

#endif  // NIMBREL_TESTS_SYNCHRONIZER_SUPPORT_FAKESYNCHRONIZER_H_
