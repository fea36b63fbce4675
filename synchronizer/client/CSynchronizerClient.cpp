#include "synchronizer/client/CSynchronizerClient.h"

#include <chrono>
#include <list>
#include <system_error>
#include <thread>
#include <utility>

#include "identity/COrviaDataManager.h"
#include "platform/system/system.h"
#include "runtime/base/KQException.h"
#include "runtime/util/TextUtils.h"
#include "synchronizer/names/ChannelNames.h"

// Detached threads count themselves here after they let the client go, so
// a finished count means no detached thread holds the client any more. They
// are kept joinable, so that a shutdown also waits until each has ended (a
// process that exits then has no thread of the client still going away);
// one still running when the shutdown stops waiting is detached.
struct CSynchronizerClient::DetachedCount {
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  std::mutex mutex;
  std::condition_variable ended;
  uint32_t running = 0;
  bool closed = false;  // no more threads: the client is stopping
  std::list<std::shared_ptr<Entry>> threads;  // each also held by its thread

  ~DetachedCount() {
    for (auto& entry : threads) {
      if (entry->thread.joinable()) entry->thread.detach();
    }
  }
  // Joins the threads that have ended (with `all`, detaches the others);
  // under the mutex. Never the calling thread.
  void Reap(bool all) {
    for (auto it = threads.begin(); it != threads.end();) {
      Entry& entry = **it;
      if (entry.thread.get_id() == std::this_thread::get_id() || (!entry.done && all)) {
        entry.thread.detach();
      } else if (entry.done) {
        entry.thread.join();
      } else {
        ++it;
        continue;
      }
      it = threads.erase(it);
    }
  }
};

namespace {

// The process's client: made with the names in the order the first call
// builds them, shut down at exit while the rest of the program still
// exists.
struct ClientStorage {
  explicit ClientStorage(std::shared_ptr<CSynchronizerClient> made) : client(std::move(made)) {}
  ~ClientStorage() { client->Shutdown(); }
  std::shared_ptr<CSynchronizerClient> client;
};

}  // namespace

void CSynchronizerClient::Complete(const UploadRecord& record, uint32_t code, const std::u16string& detail) {
  if (record.completion == nullptr) return;
  try {
    record.completion(code, StringToWString(record.request.file_path), StringToWString(record.request.file_name),
                      record.context, detail);
  } catch (...) {
    win::OutputDebugStringW(u"CSynchronizerClient: the completion callback threw");
  }
}

CSynchronizerClient* CSynchronizerClient::GetInstance() {
  // The names in the order the first call builds them. The process's
  // migration observer is the bridge's, which reaches this client.
  static ClientStorage storage([] {
    const KQString notification = ::GetNotificationChannelName();
    const KQString commands = ::GetCommandsChannelName();
    return Start(commands, notification, GetProcessSynchronizerSettings());
  }());
  return storage.client.get();
}

std::shared_ptr<CSynchronizerClient> CSynchronizerClient::Create(const KQString& commands_name,
                                                                 const KQString& notification_name,
                                                                 const SynchronizerSettings& settings) {
  std::shared_ptr<CSynchronizerClient> client = Start(commands_name, notification_name, settings);
  std::weak_ptr<CSynchronizerClient> weak = client;
  COrviaDataManager::GetInstance()->SetMigrationObserver([weak] {
    if (std::shared_ptr<CSynchronizerClient> alive = weak.lock()) alive->StartClearCache();
  });
  return client;
}

std::shared_ptr<CSynchronizerClient> CSynchronizerClient::Start(const KQString& commands_name,
                                                                const KQString& notification_name,
                                                                const SynchronizerSettings& settings) {
  std::shared_ptr<CSynchronizerClient> client(new CSynchronizerClient(commands_name, notification_name, settings));
  client->StartConnectRun(/*rethrow=*/true);
  return client;
}

CSynchronizerClient::CSynchronizerClient(const KQString& commands_name, const KQString& notification_name,
                                         const SynchronizerSettings& settings)
    : settings_(settings),
      commands_(
          &signal_, commands_name, [this] { RegisterForChangeNotifications(); },
          [this](const UploadRequest& request) { ServeUploadRequest(request); }),
      notifications_(&signal_, 0, notification_name,
                     [this](const NotificationPairs& pairs) { DispatchNotification(pairs); }),
      detached_(std::make_shared<DetachedCount>()) {
  for (CSharedMemoryChannel* channel : {static_cast<CSharedMemoryChannel*>(&commands_),
                                        static_cast<CSharedMemoryChannel*>(&notifications_)}) {
    channel->SetMaxMessageLength(settings.max_message_length);
    channel->SetBusyWait(settings.busy_pipe_wait_ms);
  }
}

// The last holder may be a detached thread: stop without waiting for it.
CSynchronizerClient::~CSynchronizerClient() { Stop(false); }

void CSynchronizerClient::Shutdown() { Stop(true); }

void CSynchronizerClient::Stop(bool wait_for_detached) {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stopping_.store(true);
    stopped_.notify_all();
  }
  signal_.Raise();
  commands_.Stop();
  CloseChannels();
  // Before the maps and locks that the command thread uses go.
  try {
    commands_.join();
  } catch (const KQException&) {
    win::OutputDebugStringW(u"CSynchronizerClient::Shutdown");
  }
  std::unique_lock<std::mutex> lock(detached_->mutex);
  detached_->closed = true;
  if (wait_for_detached && !detached_->ended.wait_for(lock, std::chrono::milliseconds(settings_.shutdown_wait_ms),
                                                      [this] { return detached_->running == 0; })) {
    win::OutputDebugStringW(u"CSynchronizerClient::Shutdown: detached threads still run");
  }
  // Without waiting (the destructor, maybe on one of them) none is joined.
  if (!wait_for_detached) {
    for (auto& entry : detached_->threads) entry->thread.detach();
    detached_->threads.clear();
  }
  detached_->Reap(/*all=*/true);
}

bool CSynchronizerClient::StartDetached(std::function<void(CSynchronizerClient&)> body, bool rethrow) {
  if (stopping_.load()) return false;
  std::shared_ptr<DetachedCount> count = detached_;
  std::lock_guard<std::mutex> lock(count->mutex);
  if (count->closed) return false;
  count->Reap(/*all=*/false);
  auto entry = std::make_shared<DetachedCount::Entry>();
  count->threads.push_back(entry);
  ++count->running;
  try {
    entry->thread = std::thread([self = shared_from_this(), body = std::move(body), count, entry]() mutable {
      try {
        body(*self);
      } catch (...) {
        win::OutputDebugStringW(u"CSynchronizerClient: a detached thread failed");
      }
      self.reset();
      std::lock_guard<std::mutex> lock(count->mutex);
      --count->running;
      entry->done = true;
      count->ended.notify_all();
    });
  } catch (const std::system_error&) {
    --count->running;
    count->threads.pop_back();
    win::OutputDebugStringW(u"CSynchronizerClient: unable to start a thread");
    if (rethrow) throw;
    return false;
  }
  return true;
}

void CSynchronizerClient::StartConnectRun(bool rethrow) {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    ++connect_runs_;
  }
  bool started = false;
  try {
    started = StartDetached(
        [](CSynchronizerClient& client) {
          client.Connect();
          std::lock_guard<std::mutex> lock(client.stop_mutex_);
          --client.connect_runs_;
          client.connect_runs_ended_.notify_all();
        },
        rethrow);
  } catch (...) {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    --connect_runs_;
    connect_runs_ended_.notify_all();
    throw;
  }
  if (!started) {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    --connect_runs_;
    connect_runs_ended_.notify_all();
  }
}

bool CSynchronizerClient::WaitForConnectRuns(uint32_t timeout_ms) {
  {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    connect_runs_ended_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return connect_runs_ == 0; });
  }
  return IsConnected();
}

bool CSynchronizerClient::IsConnected() const { return commands_.IsOpen() && notifications_.IsOpen(); }

bool CSynchronizerClient::SleepInterruptibly(uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  return !stopped_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_.load(); });
}

void CSynchronizerClient::TakePendingUploadsLocked(std::vector<std::unique_ptr<UploadRecord>>* taken) {
  std::lock_guard<std::mutex> uploads(upload_mutex_);
  for (auto& entry : upload_records_) taken->push_back(std::move(entry.second));
  upload_records_.clear();
  unavailable_.store(true);
}

void CSynchronizerClient::FailPendingUploads() {
  std::vector<std::unique_ptr<UploadRecord>> taken;
  {
    std::lock_guard<std::mutex> availability(availability_mutex_);
    TakePendingUploadsLocked(&taken);
  }
  // A callback may queue again at once: no lock is held here.
  for (const auto& record : taken) Complete(*record, kWorkflowUnavailable, u"");
}
