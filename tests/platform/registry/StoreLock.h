// Holds the user's registry store as another process would that keeps every
// other connection out: a connection of its own in exclusive locking mode
// with an open BEGIN EXCLUSIVE transaction, until Release or the end of the
// scope. (A plain write transaction would not: the store's WAL lets others
// read meanwhile.) The caller's own connections must be closed first. Tests
// that use it link SQLite::SQLite3.
#ifndef NIMBREL_TESTS_PLATFORM_REGISTRY_STORELOCK_H_
#define NIMBREL_TESTS_PLATFORM_REGISTRY_STORELOCK_H_

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

namespace regtest {

class StoreLock {
 public:
  StoreLock() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::filesystem::path store =
        std::filesystem::path(config != nullptr ? config : "") / "brevant" / "registry.sqlite";
    locked_ = sqlite3_open_v2(store.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_exec(db_, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~StoreLock() { Release(); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  bool locked() const { return locked_; }
  void Release() {
    if (db_ == nullptr) return;
    if (locked_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
    locked_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool locked_ = false;
};

}  // namespace regtest

#endif  // NIMBREL_TESTS_PLATFORM_REGISTRY_STORELOCK_H_
