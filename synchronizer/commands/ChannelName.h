// A channel's pipe name, read by any thread while another may set it.
#ifndef NIMBREL_SYNCHRONIZER_COMMANDS_CHANNELNAME_H_
#define NIMBREL_SYNCHRONIZER_COMMANDS_CHANNELNAME_H_

#include <mutex>
#include <string>

#include "runtime/base/KQString.h"

class ChannelName {
 public:
  explicit ChannelName(const KQString& name) { Set(name); }

  // Kept as UTF-8 (the ANSI code page here).
  void Set(const KQString& name);
  std::string Get() const;

 private:
  mutable std::mutex mutex_;
  std::string name_;
};

#endif  // NIMBREL_SYNCHRONIZER_COMMANDS_CHANNELNAME_H_
