// The host's view of the synchronizer: it connects the library's
// synchronizer client (which starts the synchronizer when it is not
// running) and prints whether the synchronizer is available, the edition
// and the two channel names in use.
#ifndef NIMBREL_STANDINS_HOST_SYNCSTATUS_H_
#define NIMBREL_STANDINS_HOST_SYNCSTATUS_H_

#include <cstdint>

// 0 when the synchronizer is available; 3 when it is not within
// `wait_seconds`; 2 when the client cannot be made.
int RunSyncStatus(uint32_t wait_seconds);

#endif  // NIMBREL_STANDINS_HOST_SYNCSTATUS_H_
