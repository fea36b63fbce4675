#include "network/reachability/ReachabilityImpl.h"

#include <utility>
#include <vector>

#include "network/thread/Dispatcher.h"

namespace nuvra::network {

// The listeners, in the order they were added.
class ReachabilityImpl::SignalImpl : public thread::Lockable<thread::MutexLockImpl<std::mutex>> {
 public:
  SignalImpl() = default;

  uint32_t Add(Listener listener) {
    ScopedLock lock(*this);
    if (++last_id_ == 0) last_id_ = 1;
    entries_.push_back(Entry{last_id_, std::move(listener)});
    return last_id_;
  }

  void Remove(uint32_t id) {
    ScopedLock lock(*this);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        entries_.erase(it);
        return;
      }
    }
  }

  void Clear() {
    std::vector<Entry> gone;
    {
      ScopedLock lock(*this);
      gone.swap(entries_);
    }
    // Released outside the lock: a listener's captures may reach back here.
  }

  // Calls each listener registered now that is still registered when its
  // turn comes, outside the lock.
  void Call(Reachability& monitor, ReachabilityStatus now, ReachabilityStatus before) {
    std::vector<Entry> entries;
    {
      ScopedLock lock(*this);
      entries = entries_;
    }
    for (const Entry& e : entries) {
      if (!Registered(e.id)) continue;
      e.listener(monitor, e.id, now, before);
    }
  }

 private:
  struct Entry {
    uint32_t id;
    Listener listener;
  };

  bool Registered(uint32_t id) const {
    ScopedLock lock(*this);
    for (const Entry& e : entries_) {
      if (e.id == id) return true;
    }
    return false;
  }

  uint32_t last_id_ = 0;
  std::vector<Entry> entries_;
};

// Carries a change to the owner thread. It holds the monitor weakly, so a
// change still on its way does not keep a released monitor alive.
class ReachabilityThreadTask final : public thread::Dispatcher::Task {
 public:
  explicit ReachabilityThreadTask(std::weak_ptr<ReachabilityImpl> monitor) : monitor_(std::move(monitor)) {}

  void Run() override {
    if (std::shared_ptr<ReachabilityImpl> monitor = monitor_.lock()) monitor->OnChange();
  }

 private:
  const std::weak_ptr<ReachabilityImpl> monitor_;
};

ReachabilityImpl::ReachabilityImpl()
    : dispatcher_(thread::Dispatcher::Create(1)), signal_(std::make_unique<SignalImpl>()) {}

ReachabilityImpl::~ReachabilityImpl() {
  signal_->Clear();
  if (dispatcher_) dispatcher_->Stop();
}

bool ReachabilityImpl::Start() {
  try {
    return StartMonitoring();
  } catch (...) {
    return false;
  }
}

void ReachabilityImpl::Stop() {
  signal_->Clear();
  StopMonitoring();
  if (dispatcher_) dispatcher_->Stop();
}

uint32_t ReachabilityImpl::AddListener(Listener listener) { return signal_->Add(std::move(listener)); }

void ReachabilityImpl::RemoveListener(uint32_t id) { signal_->Remove(id); }

void ReachabilityImpl::NotifyChange() {
  if (!dispatcher_) return;
  dispatcher_->Dispatch(std::make_shared<ReachabilityThreadTask>(self_), true);
}

void ReachabilityImpl::OnChange() {
  const ReachabilityStatus now = GetStatus();
  ReachabilityStatus before;
  {
    ScopedLock lock(*this);
    if (status_known_ && last_status_ == now) return;
    before = last_status_;
    last_status_ = now;
    status_known_ = true;
  }
  signal_->Call(*this, now, before);
}

}  // namespace nuvra::network
