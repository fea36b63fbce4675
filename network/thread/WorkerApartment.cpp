#include "network/thread/WorkerApartment.h"

#include <cstdint>

namespace nuvra::thread {
namespace {

// The apartment calls of platform/com, same names, signatures and results.
// While that module is not linked they do nothing; replacing this block with
// its header (and using-declarations for the three names) is the whole change.
constexpr uint32_t COINIT_MULTITHREADED = 0x0;
int32_t CoInitializeEx(void* /*reserved*/, uint32_t /*co_init*/) { return 0; }  // S_OK
void CoUninitialize() {}

}  // namespace

WorkerApartment::WorkerApartment() : joined_(CoInitializeEx(nullptr, COINIT_MULTITHREADED) >= 0) {}

WorkerApartment::~WorkerApartment() {
  if (joined_) CoUninitialize();
}

}  // namespace nuvra::thread
