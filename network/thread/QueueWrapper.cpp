/*
 * Ties the queue's shutdown to the handle's lifetime; impl must not be null, which Queue::Create
 * checks.
 */
#include "network/thread/QueueWrapper.h"

#include <utility>

namespace nuvra::thread {

QueueWrapper::QueueWrapper(std::shared_ptr<QueueImpl> impl) : impl_(std::move(impl)) {}

QueueWrapper::~QueueWrapper() { impl_->Shutdown(); }

}  // namespace nuvra::thread
