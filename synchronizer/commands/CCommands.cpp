/*
 * Serves queued uploads one by one on a worker thread. Enqueue stores a copy and raises pending_,
 * Next sleeps on that flag and pops the front, and run passes the request to serve_. queue_mutex_
 * guards the deque, while wait_mutex_ belongs to the sleep on wake_.
 */
#include "synchronizer/commands/CCommands.h"

#include <utility>

#include "runtime/base/KQException.h"

CCommands::CCommands(ChannelInterruptSignal* signal, const KQString& name, std::function<void()> on_start,
                     std::function<void(const UploadRequest&)> serve)
    : CCommandChannel(signal, name), on_start_(std::move(on_start)), serve_(std::move(serve)) {}

CCommands::~CCommands() {
  // The worker uses this object's queue and callbacks, so it has to end before they are destroyed.
  // A join failure is dropped because a destructor must not throw.
  Stop();
  try {
    join();
  } catch (const KQException&) {
  }
}

void CCommands::Enqueue(const UploadRequest& request) {
  std::lock_guard<std::mutex> queue(queue_mutex_);
  queue_.push_back(request);
  std::lock_guard<std::mutex> wait(wait_mutex_);
  pending_.exchange(1);
  wake_.notify_one();
}

void CCommands::Stop() {
  std::lock_guard<std::mutex> wait(wait_mutex_);
  stopped_.store(true);
  pending_.exchange(1);
  wake_.notify_all();
}

size_t CCommands::QueuedCount() {
  std::lock_guard<std::mutex> queue(queue_mutex_);
  return queue_.size();
}

std::optional<UploadRequest> CCommands::Next() {
  for (;;) {
    {
      // This lock ends with the block, before the queue mutex is taken; holding both here would
      // reverse Enqueue's order and could deadlock.
      std::unique_lock<std::mutex> wait(wait_mutex_);
      wake_.wait(wait, [this] { return pending_.load() == 1; });
      if (stopped_.load()) return std::nullopt;
    }
    std::lock_guard<std::mutex> queue(queue_mutex_);
    if (queue_.empty()) {
      // Woken with nothing to do; a producer sets the flag again only under
      // the queue mutex, so no wake-up is lost.
      pending_.exchange(0);
      continue;
    }
    UploadRequest request = std::move(queue_.front());
    queue_.pop_front();
    // With two requests queued, the first pop leaves the flag at 1, so the next wait returns at
    // once.
    if (queue_.empty()) pending_.exchange(0);
    return request;
  }
}

void CCommands::run() {
  if (stopped_.load()) return;
  if (on_start_) on_start_();
  while (std::optional<UploadRequest> request = Next()) {
    // No lock is held while serving, so producers can go on queueing.
    if (serve_) serve_(*request);
  }
}
