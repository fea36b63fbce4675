/*
 * Serves two named pipes: a listener thread per pipe accepts clients and hands each to a
 * connection thread, which loops over NextFrame. Commands are parsed, counted and passed to
 * Answer, where a scripted rule may alter the reply; a notification client is subscribed to the
 * notifier once it registers. Stop sets the stop_ event that the waits here watch, then joins the
 * listeners and after them the connections. The mutex guards the two thread lists.
 */
#include "standins/synchronizer/SyncServer.h"

#include <unistd.h>

#include <utility>

#include "platform/pipe/pipe.h"
#include "platform/sync/sync.h"
#include "platform/text/utf.h"
#include "standins/synchronizer/Frame.h"

namespace nimbrel::sync {
namespace {

constexpr uint32_t kReplyType = 3;
constexpr char kRegistration[] = "RegisterNotification";

// The index is the Channel value: names_, the first instances in Start and this function all rely
// on 0 for commands and 1 for notifications.
const char* ChannelName(int channel) { return channel == 0 ? "Commands" : "Notification"; }

}  // namespace

SyncServer::SyncServer(std::u16string commands_pipe, std::u16string notification_pipe, ControlScript& control,
                       Journal& journal, std::function<void()> request_exit)
    : names_{std::move(commands_pipe), std::move(notification_pipe)},
      control_(control),
      journal_(journal),
      request_exit_(std::move(request_exit)),
      stop_(win::CreateEventW(nullptr, true, false, nullptr)),
      notifier_(control, journal, stop_) {}

SyncServer::~SyncServer() {
  Stop();
  // Closed only after Stop has joined the threads that wait on it.
  if (stop_ != nullptr) win::CloseHandle(stop_);
}

bool SyncServer::Stopping() const { return win::WaitForSingleObject(stop_, 0) == win::WAIT_OBJECT_0; }

// Overlapped mode lets a pipe operation be waited for together with stop_. The error code is read
// at once, before another call can replace it, and is 0 on success.
win::HANDLE SyncServer::CreateInstance(Channel channel, uint32_t* error) {
  win::HANDLE h = win::CreateNamedPipeW(
      names_[static_cast<int>(channel)].c_str(), win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_OVERLAPPED,
      win::PIPE_TYPE_MESSAGE | win::PIPE_READMODE_MESSAGE | win::PIPE_WAIT | win::PIPE_REJECT_REMOTE_CLIENTS,
      win::PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
  *error = h == win::INVALID_HANDLE_VALUE ? win::GetLastError() : 0;
  return h;
}

bool SyncServer::Start(std::string* error) {
  if (stop_ == nullptr) {
    *error = "no stop event";
    return false;
  }
  std::string control_error;
  // A script without pipes still counts as a successful start; there are just no listeners, and
  // Stop finds nothing to join.
  if (!control_.Current(&control_error)->pipes) {
    journal_.Write("no_pipes", nlohmann::json::object());
    return true;
  }
  // Both instances are made before any thread starts, so a failure on the second pipe only has the
  // first handle to close.
  win::HANDLE first[2];
  for (int c = 0; c < 2; ++c) {
    uint32_t code = 0;
    first[c] = CreateInstance(static_cast<Channel>(c), &code);
    if (first[c] == win::INVALID_HANDLE_VALUE) {
      if (c == 1) win::CloseHandle(first[0]);
      *error = std::string("cannot serve the ") + ChannelName(c) + " pipe " +
               nimbrel::text::Utf16ToUtf8(names_[c]) + ": error " + std::to_string(code);
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (int c = 0; c < 2; ++c) {
    listeners_.emplace_back([this, c, h = first[c]] { Listen(static_cast<Channel>(c), h); });
  }
  return true;
}

// The lists are swapped out under the lock but joined outside it, since a listener may still need
// the mutex in Spawn. A second call finds them empty. It must not run on a connection thread,
// which would then join itself, so request_exit_ may not call it directly.
void SyncServer::Stop() {
  if (stop_ == nullptr) return;
  win::SetEvent(stop_);
  // Listeners first: once they are gone nothing adds a connection.
  std::vector<std::thread> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners.swap(listeners_);
  }
  for (std::thread& t : listeners) t.join();
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& c : connections) c->thread.join();
}

void SyncServer::Listen(Channel channel, win::HANDLE instance) {
  const char* name = ChannelName(static_cast<int>(channel));
  for (;;) {
    auto pipe = std::make_shared<PipeEnd>(instance, stop_);
    std::string error;
    if (!control_.Current(&error)->accept) {
      // The instance stays open but no client is accepted until the server stops.
      win::WaitForSingleObject(stop_, win::INFINITE);
      return;
    }
    const Io io = pipe->Accept();
    if (io == Io::kStopped) return;
    // The next instance comes before this one may end: a pipe goes with its
    // last instance, and a client opening it then would find no pipe.
    uint32_t code = 0;
    instance = CreateInstance(channel, &code);
    if (io == Io::kOk) {
      Spawn(channel, std::move(pipe));
    } else {
      journal_.Write("accept_failed", {{"pipe", name}, {"io", IoName(io)}});
      pipe.reset();
      // Pauses 100 ms before the next try, so a lasting failure does not spin. Anything but a
      // time-out means stop, and the new instance has no PipeEnd yet, so it is closed by hand.
      if (win::WaitForSingleObject(stop_, 100) != win::WAIT_TIMEOUT) {
        if (instance != win::INVALID_HANDLE_VALUE) win::CloseHandle(instance);
        return;
      }
    }
    // Without a next instance this pipe takes no more clients, but a client accepted just before
    // is still served by its own thread.
    if (instance == win::INVALID_HANDLE_VALUE) {
      journal_.Write("instance_failed", {{"pipe", name}, {"error", code}});
      win::WaitForSingleObject(stop_, win::INFINITE);
      return;
    }
  }
}

void SyncServer::Spawn(Channel channel, std::shared_ptr<PipeEnd> pipe) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Finished connections are joined here, so the list does not grow with each client that ever
  // came. done is the thread's last act, so the join hardly waits and cannot need the mutex held
  // here.
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  auto connection = std::make_unique<Connection>();
  // The thread keeps this raw pointer. It stays valid when the vector grows, as only the
  // unique_ptr moves, and the Connection is destroyed only after its join.
  Connection* c = connection.get();
  c->thread = std::thread([this, channel, c, pipe = std::move(pipe)] {
    if (channel == Channel::kCommands) {
      ServeCommands(pipe);
    } else {
      ServeNotifications(pipe);
    }
    c->done.store(true);
  });
  connections_.push_back(std::move(connection));
}

void SyncServer::Crash(const std::string& why) {
  // Written first, because nothing runs after _exit.
  journal_.Write("exit", {{"why", why}, {"mode", "crash"}});
  _exit(3);  // no clean-up at all: the sockets and the window's note stay behind
}

// Returns only for a clean exit, and the caller must then end its connection.
void SyncServer::Exit(const std::string& why, bool clean) {
  if (!clean) Crash(why);
  journal_.Write("exit", {{"why", why}, {"mode", "clean"}});
  request_exit_();
}

// The script is fetched before the wait for a frame, so a script changed while a client is idle
// applies from the frame after the next one.
bool SyncServer::NextFrame(PipeEnd& pipe, const char* name, Frame* frame, std::shared_ptr<const Script>* script) {
  std::string error;
  *script = control_.Current(&error);
  if (!error.empty()) journal_.Write("control_error", {{"error", error}});
  if (!(*script)->serve) {
    // With serving off the connection stays open, but nothing is read from it until the server
    // stops.
    win::WaitForSingleObject(stop_, win::INFINITE);
    return false;
  }
  const FrameResult read = ReadFrame(pipe, frame, kForever, (*script)->field_timeout_ms);
  // A client that leaves is journalled as a disconnect, a stop ends the loop without an entry, and
  // other failures count as a bad frame and cut the client off.
  if (read.error == FrameError::kIo && (read.io == Io::kClosed || read.io == Io::kStopped)) {
    if (read.io == Io::kClosed) journal_.Write("disconnect", {{"pipe", name}});
    return false;
  }
  if (read.error != FrameError::kNone) {
    journal_.Write("bad_frame", {{"pipe", name}, {"reason", read.Describe()}});
    win::DisconnectNamedPipe(pipe.handle());
    return false;
  }
  return true;
}

void SyncServer::ServeCommands(const std::shared_ptr<PipeEnd>& pipe) {
  journal_.Write("connect", {{"pipe", "Commands"}});
  Frame frame;
  std::shared_ptr<const Script> script;
  while (NextFrame(*pipe, "Commands", &frame, &script)) {
    // Frames of other types are journalled but neither counted nor answered.
    if (frame.type != 2) {
      journal_.Write("frame", {{"pipe", "Commands"}, {"type", frame.type}, {"size", frame.payload.size()}});
      continue;
    }
    const Command command = ParseCommand(frame.payload);
    // One counter serves all connections. With exit_at_command at 3, two commands on one pipe and
    // one on another reach it; the atomic increment gives each count to a single thread, and the
    // third command gets no reply.
    const int count = ++commands_seen_;
    if (journal_.enabled()) {  // the entry is not even built without a journal
      journal_.Write("command", {{"command", command.name},
                                 {"params", Journal::MaskedParams(command.params)},
                                 {"count", count},
                                 {"version", frame.version},
                                 {"sender", frame.sender}});
    }
    if (script->exit_at_command > 0 && count == script->exit_at_command) {
      Exit("exit_at_command", script->exit_clean);
      return;
    }
    if (!Answer(*pipe, command, *script)) return;
  }
}

bool SyncServer::Answer(PipeEnd& pipe, const Command& command, const Script& script) {
  const std::optional<Rule> rule = control_.Take(command.name);
  const std::string action = rule ? rule->action : "answer";
  if (action == "exit") {
    Exit("rule", script.exit_clean);
    return false;
  }
  HandlerContext context{state_, notifier_, journal_};
  Frame reply;
  reply.version = rule && rule->version ? *rule->version : script.version;
  reply.sender = static_cast<uint32_t>(getpid());
  reply.type = kReplyType;
  // Except for "reply", the command is carried out whatever the action, so "drop" and "close" lose
  // the reply but not its effect on the state.
  reply.payload = rule && action == "reply" ? rule->reply : table_.Answer(command, context);
  if (journal_.enabled()) {
    journal_.Write("reply", {{"command", command.name}, {"action", action}, {"text", reply.payload}});
  }

  bool open = true;
  Io io = Io::kOk;
  if (action == "delay") {
    // Waits on stop_ rather than sleeping, so Stop cuts a long delay short; the reply and the
    // rule's notifications are then skipped.
    if (win::WaitForSingleObject(stop_, static_cast<uint32_t>(rule->delay_ms)) != win::WAIT_TIMEOUT) return false;
    io = WriteFrame(pipe, reply, script.field_timeout_ms);
  } else if (action == "garbage") {
    WriteGarbage(pipe, rule->garbage, reply, script.field_timeout_ms, &io);
    // After the "zero_length" garbage the true reply still follows on the same connection.
    if (io == Io::kOk && rule->garbage == "zero_length") io = WriteFrame(pipe, reply, script.field_timeout_ms);
  } else if (action == "close" || action == "close_mid_frame") {
    if (action == "close_mid_frame") WriteGarbage(pipe, "mid_frame", reply, script.field_timeout_ms, &io);
    win::DisconnectNamedPipe(pipe.handle());
    open = false;
  } else if (action != "drop") {
    // "answer", "reply" and any action not named above are written normally; "drop" writes nothing
    // and leaves the connection open.
    io = WriteFrame(pipe, reply, script.field_timeout_ms);
  }
  if (rule) {
    // Sent after the reply has been dealt with, even when the action closed the pipe.
    for (const NotifyItem& item : rule->notify) notifier_.SendItem(item, nullptr);
  }
  return open && io == Io::kOk;
}

void SyncServer::ServeNotifications(const std::shared_ptr<PipeEnd>& pipe) {
  journal_.Write("connect", {{"pipe", "Notification"}});
  bool registered = false;
  Frame frame;
  std::shared_ptr<const Script> script;
  while (NextFrame(*pipe, "Notification", &frame, &script)) {
    // Only the first registration counts; a repeated one is journalled like any other frame.
    if (!registered && frame.type == 0 && frame.payload == kRegistration) {
      registered = true;
      journal_.Write("register", {{"version", frame.version}, {"sender", frame.sender}});
      notifier_.Subscribe(pipe);
      for (const NotifyItem& item : script->on_register) notifier_.SendItem(item, pipe);
      continue;
    }
    journal_.Write("frame", {{"pipe", "Notification"}, {"type", frame.type}, {"size", frame.payload.size()}});
  }
  // Runs however the frame loop ended, and while this thread still holds the pipe.
  if (registered) notifier_.Unsubscribe(pipe.get());
}

}  // namespace nimbrel::sync
