// A channel used for request and reply: one exchange at a time, so that the
// frames of two exchanges never interleave and each reply reaches the
// thread that sent its request.
#ifndef NIMBREL_SYNCHRONIZER_COMMANDS_CREQUESTRESPONSECHANNEL_H_
#define NIMBREL_SYNCHRONIZER_COMMANDS_CREQUESTRESPONSECHANNEL_H_

#include <cstdint>
#include <mutex>

#include "synchronizer/channel/CSharedMemoryChannel.h"

class CRequestResponseChannel : public CSharedMemoryChannel {
 public:
  using CSharedMemoryChannel::CSharedMemoryChannel;

  // SendReceive under the exchange lock. Throws what SendReceive throws.
  void Exchange(const CMessage& request, CMessage& response, uint32_t milliseconds);

 private:
  std::mutex exchange_mutex_;
};

#endif  // NIMBREL_SYNCHRONIZER_COMMANDS_CREQUESTRESPONSECHANNEL_H_
