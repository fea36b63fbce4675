/*
 * Makes the queue handle given to callers and keeps each task's state under the task's own lock.
 * Cancel and SetPriority change their field under that lock, take a strong pointer to the queue,
 * and call it only after unlocking, because the queue locks its own mutex first and the task's
 * second.
 */
#include "network/thread/Queue.h"

#include <utility>

#include "network/thread/QueueImpl.h"
#include "network/thread/QueueWrapper.h"

namespace nuvra::thread {

std::shared_ptr<Queue> Queue::Create(Hook start, Hook end) {
  std::shared_ptr<QueueImpl> impl = QueueImpl::Create(start, end);
  if (!impl) return nullptr;
  return std::make_shared<QueueWrapper>(std::move(impl));
}

Queue::Task::Task(uint32_t dispatch_mode) : dispatch_mode_(dispatch_mode) {}

Queue::Task::~Task() = default;

void Queue::Task::Cancel() {
  std::shared_ptr<QueueImpl> queue;
  {
    ScopedLock lock(*this);
    if (cancelled_) return;
    cancelled_ = true;
    queue = queue_.lock();
  }
  if (queue) queue->RemovePending(this);
}

bool Queue::Task::IsCancelled() const {
  ScopedLock lock(*this);
  return cancelled_;
}

uint32_t Queue::Task::GetPriority() const {
  ScopedLock lock(*this);
  return priority_;
}

void Queue::Task::SetPriority(uint32_t priority) {
  std::shared_ptr<QueueImpl> queue;
  {
    ScopedLock lock(*this);
    // Setting the value it already has returns early, so a pending task keeps its place in its
    // list.
    if (priority == priority_) return;
    priority_ = priority;
    queue = queue_.lock();
  }
  if (queue) queue->MovePending(this);
}

std::shared_ptr<Queue> Queue::Task::GetQueue() const {
  ScopedLock lock(*this);
  return queue_.lock();
}

void Queue::Task::OnDispatched() {}

std::weak_ptr<Queue::Task> Queue::Task::self() const {
  ScopedLock lock(*this);
  return self_;
}

}  // namespace nuvra::thread
