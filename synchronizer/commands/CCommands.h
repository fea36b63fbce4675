// The "Commands" channel with its worker thread and the queue of block
// uploads that the worker turns into synchronizer jobs one at a time.
//
// The worker first runs `on_start` (the client registers for change
// notifications there), then takes requests from the front of the queue
// and hands each to `serve` until it is stopped. Locks: the queue mutex,
// then the wait mutex, never the other way.
#ifndef NIMBREL_SYNCHRONIZER_COMMANDS_CCOMMANDS_H_
#define NIMBREL_SYNCHRONIZER_COMMANDS_CCOMMANDS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "include/IServerBridge.h"
#include "runtime/base/KQThread.h"
#include "synchronizer/commands/CCommandChannel.h"

class CCommands : public CCommandChannel, public KQThread {
 public:
  CCommands(ChannelInterruptSignal* signal, const KQString& name, std::function<void()> on_start,
            std::function<void(const UploadRequest&)> serve);
  // Stops and joins the worker.
  ~CCommands() override;

  // Appends a copy at the back and wakes the worker. The caller may hold
  // the client's upload map lock (it comes before the queue mutex).
  void Enqueue(const UploadRequest& request);
  // Makes the worker end after the request it is serving, leaving the rest
  // queued; safe from any thread and more than once.
  void Stop();
  // Requests waiting, for tests and diagnostics.
  size_t QueuedCount();

  void run() override;

 private:
  // The front request, waiting for one; empty once stopped.
  std::optional<UploadRequest> Next();

  const std::function<void()> on_start_;
  const std::function<void(const UploadRequest&)> serve_;
  std::condition_variable wake_;
  std::mutex wait_mutex_;
  std::atomic<uint32_t> pending_{0};  // 1: requests wait, or the worker is told to wake
  std::atomic<bool> stopped_{false};
  std::mutex queue_mutex_;
  std::deque<UploadRequest> queue_;
};

#endif  // NIMBREL_SYNCHRONIZER_COMMANDS_CCOMMANDS_H_
