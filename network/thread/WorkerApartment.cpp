/*
 * Pairs CoInitializeEx with CoUninitialize; S_FALSE, for a thread already initialised, counts as
 * success and needs its matching call.
 */
#include "network/thread/WorkerApartment.h"

#include "platform/com/com.h"

namespace nuvra::thread {

WorkerApartment::WorkerApartment()
    : joined_(win::SUCCEEDED(win::CoInitializeEx(nullptr, win::COINIT_MULTITHREADED))) {}

WorkerApartment::~WorkerApartment() {
  if (joined_) win::CoUninitialize();
}

}  // namespace nuvra::thread
