/*
 * Keeps one settings object for the process behind a mutex. Both functions copy the whole
 * structure under the lock, so later changes do not reach copies already taken.
 */
#include "synchronizer/client/SynchronizerSettings.h"

#include <mutex>

namespace {

std::mutex& SettingsMutex() {
  static std::mutex mutex;
  return mutex;
}

SynchronizerSettings& ProcessSettings() {
  static SynchronizerSettings settings;
  return settings;
}

}  // namespace

SynchronizerSettings GetProcessSynchronizerSettings() {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  return ProcessSettings();
}

void SetProcessSynchronizerSettings(const SynchronizerSettings& settings) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  ProcessSettings() = settings;
}
