// The synchronizer's two pipes: "Commands", where every command frame gets
// one reply frame on the same pipe, and "Notification", where a client
// registers ("RegisterNotification", type 0) and then receives
// notifications. Each pipe takes any number of clients, one thread each;
// the scripted faults (ControlScript.h) apply on the way.
#ifndef NIMBREL_STANDINS_SYNCHRONIZER_SYNCSERVER_H_
#define NIMBREL_STANDINS_SYNCHRONIZER_SYNCSERVER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/handle.h"
#include "standins/synchronizer/CommandTable.h"
#include "standins/synchronizer/ControlScript.h"
#include "standins/synchronizer/Frame.h"
#include "standins/synchronizer/Journal.h"
#include "standins/synchronizer/Notifier.h"
#include "standins/synchronizer/SyncState.h"

namespace nimbrel::sync {

class SyncServer {
 public:
  // `commands_pipe` and `notification_pipe` are full pipe names
  // ("\\.\pipe\..."). `request_exit` is called (from a connection thread)
  // when a script asks for a clean exit.
  SyncServer(std::u16string commands_pipe, std::u16string notification_pipe, ControlScript& control,
             Journal& journal, std::function<void()> request_exit);
  ~SyncServer();
  SyncServer(const SyncServer&) = delete;
  SyncServer& operator=(const SyncServer&) = delete;

  // Creates the first instance of each pipe (none when the script says so)
  // and starts serving. False with `*error` when a pipe cannot be made
  // (another process serves it, say).
  bool Start(std::string* error);
  // Ends every wait, closes every pipe and joins every thread.
  void Stop();

  CommandTable& commands() { return table_; }
  Notifier& notifier() { return notifier_; }
  SyncState& state() { return state_; }

 private:
  enum class Channel { kCommands, kNotification };
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  win::HANDLE CreateInstance(Channel channel, uint32_t* error);
  void Listen(Channel channel, win::HANDLE first);
  void Spawn(Channel channel, std::shared_ptr<PipeEnd> pipe);
  void ServeCommands(const std::shared_ptr<PipeEnd>& pipe);
  void ServeNotifications(const std::shared_ptr<PipeEnd>& pipe);
  // Applies the rule's action to the answer; false when the connection ends.
  bool Answer(PipeEnd& pipe, const Command& command, const Script& script);
  [[noreturn]] void Crash(const std::string& why);
  void Exit(const std::string& why, bool clean);
  // The next frame, with the script it is handled under; false when the
  // connection ends (closed, stopping, not served, or a bad frame).
  bool NextFrame(PipeEnd& pipe, const char* name, Frame* frame, std::shared_ptr<const Script>* script);
  bool Stopping() const;

  const std::u16string names_[2];
  ControlScript& control_;
  Journal& journal_;
  const std::function<void()> request_exit_;
  const win::HANDLE stop_;
  SyncState state_;
  Notifier notifier_;
  CommandTable table_;
  std::atomic<int> commands_seen_{0};

  std::mutex mutex_;
  std::vector<std::thread> listeners_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace nimbrel::sync

#endif  // NIMBREL_STANDINS_SYNCHRONIZER_SYNCSERVER_H_
