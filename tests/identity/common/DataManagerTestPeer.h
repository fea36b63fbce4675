// Test access to the data manager's fields and clock, header-only; each test
// program that includes it gets its own copy of the friend class.
#ifndef NIMBREL_TESTS_IDENTITY_COMMON_DATAMANAGERTESTPEER_H_
#define NIMBREL_TESTS_IDENTITY_COMMON_DATAMANAGERTESTPEER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "identity/COrviaDataManager.h"

class COrviaDataManagerTestPeer {
 public:
  static void Edit(const std::function<void(COrviaDataManager::Fields&)>& edit) {
    COrviaDataManager* dm = COrviaDataManager::GetInstance();
    std::lock_guard<std::mutex> lock(dm->mutex_);
    edit(dm->fields_);
  }

  // The configuration read of a new process: the fields as constructed,
  // then the read. False when it failed; the next operation reads again.
  static bool ReadConfigurationAsNew() {
    COrviaDataManager* dm = COrviaDataManager::GetInstance();
    {
      std::lock_guard<std::mutex> lock(dm->mutex_);
      dm->fields_ = COrviaDataManager::Fields();
      dm->fields_.api_client_id = kDefaultApiClientId;
    }
    std::lock_guard<std::mutex> configuring(dm->configuration_mutex_);
    const bool read = dm->ReadConfiguration();
    dm->configured_.store(read);
    return read;
  }

  // A fixed clock, moved by the test; Unfreeze goes back to the system one.
  static void Freeze(int64_t now_ms) {
    FrozenNow().store(now_ms);
    COrviaDataManager::GetInstance()->clock_.store(&Frozen);
  }
  static void Unfreeze() { COrviaDataManager::GetInstance()->clock_.store(&COrviaDataManager::SystemClock); }
  static int64_t Now() { return COrviaDataManager::GetInstance()->Now(); }

 private:
  static std::atomic<int64_t>& FrozenNow() {
    static std::atomic<int64_t> now{0};
    return now;
  }
  static int64_t Frozen() { return FrozenNow().load(); }
};

#endif  // NIMBREL_TESTS_IDENTITY_COMMON_DATAMANAGERTESTPEER_H_
