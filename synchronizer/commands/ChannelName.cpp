/*
 * Converts the name before taking the lock, so the mutex covers just a move in Set and a copy in
 * Get.
 */
#include "synchronizer/commands/ChannelName.h"

void ChannelName::Set(const KQString& name) {
  KQString copy(name);  // reading a form converts in place
  std::string text(copy.getMultiByte());
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = std::move(text);
}

std::string ChannelName::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}
