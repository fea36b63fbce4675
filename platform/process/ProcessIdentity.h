// What tells one process from a later one that got the same id: the moment
// it started, from /proc. For the platform modules that must make sure a
// process is still the one they know (windows announced across processes).
#ifndef NIMBREL_PLATFORM_PROCESS_PROCESSIDENTITY_H_
#define NIMBREL_PLATFORM_PROCESS_PROCESSIDENTITY_H_

#include <cstdint>

namespace nimbrel::platform {

// The start time of a running process, in clock ticks after boot (field 22
// of /proc/<pid>/stat). False when no such process runs or it has ended (a
// zombie counts as ended).
bool ProcessStartTime(uint32_t pid, uint64_t* start);

// True when the process's real and effective user are the caller's
// effective user (/proc/<pid>/status).
bool ProcessRunsAsCaller(uint32_t pid);

}  // namespace nimbrel::platform

#endif  // NIMBREL_PLATFORM_PROCESS_PROCESSIDENTITY_H_
