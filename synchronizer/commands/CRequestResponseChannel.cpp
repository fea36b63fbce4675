/*
 * Holds the mutex for the whole SendReceive; waiting for the mutex is not counted in
 * `milliseconds`.
 */
#include "synchronizer/commands/CRequestResponseChannel.h"

void CRequestResponseChannel::Exchange(const CMessage& request, CMessage& response, uint32_t milliseconds) {
  std::lock_guard<std::mutex> lock(exchange_mutex_);
  SendReceive(request, response, milliseconds);
}
