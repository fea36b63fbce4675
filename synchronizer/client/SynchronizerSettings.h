// The times, attempt counts and limits of the synchronizer client, with
// the values it runs with by default. Tests set shorter ones before the
// client is made.
#ifndef NIMBREL_SYNCHRONIZER_CLIENT_SYNCHRONIZERSETTINGS_H_
#define NIMBREL_SYNCHRONIZER_CLIENT_SYNCHRONIZERSETTINGS_H_

#include <array>
#include <cstdint>
#include <functional>

#include "synchronizer/channel/CMessage.h"

struct SynchronizerSettings {
  // Each read and write of a command's exchange.
  uint32_t command_timeout_ms = 5000;
  uint32_t command_attempts = 2;
  // Attempts of one connect run; the wait after a launch or relaunch.
  uint32_t connect_attempts = 3;
  uint32_t launch_wait_ms = 3000;
  // After the notification thread starts, before the command thread starts
  // or the registration is sent.
  uint32_t notification_start_wait_ms = 500;
  // How long an open waits for a busy pipe.
  uint32_t busy_pipe_wait_ms = 5000;
  // The cache clear waits for the first connection this often this long.
  uint32_t clear_cache_polls = 5;
  uint32_t clear_cache_poll_ms = 500;
  // The largest payload a received frame may announce.
  uint32_t max_message_length = kDefaultMaxMessageLength;
  // How long the client's shutdown waits for its detached threads.
  uint32_t shutdown_wait_ms = 10000;

  // Block uploads: the first poll of a job, then the delay before the next
  // poll by the count of unanswered ones (entry 0 unused).
  uint32_t block_upload_first_poll_ms = 45000;
  std::array<uint32_t, 5> block_upload_poll_delays_ms = {0, 60000, 90000, 120000, 150000};
  // Shared workspaces: the watchdog of a request, and the age past which a
  // request's start time is purged.
  uint32_t workspace_watchdog_ms = 60000;
  int64_t workspace_start_purge_ms = 3600000;
  // The wall clock of the workspace start times and names, in milliseconds
  // since 1970-01-01 UTC; empty: the system's.
  std::function<int64_t()> workspace_clock_ms;
};

// What the process's client is made with: the defaults above unless a test
// set others before its first use.
SynchronizerSettings GetProcessSynchronizerSettings();
void SetProcessSynchronizerSettings(const SynchronizerSettings& settings);

#endif  // NIMBREL_SYNCHRONIZER_CLIENT_SYNCHRONIZERSETTINGS_H_
