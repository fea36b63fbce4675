// One hive's store: its SQLite connection (one per process, opened at first
// use and again after a fork), its prepared statements, and the operations
// on key rows that the registry calls are made of. Keys are rows (id,
// parent, name, fold), values rows (key, name, fold, type, data); `fold` is
// the name with ASCII letters upper-cased, the form that is compared, sorted
// and kept unique. Every public call locks the hive; write calls run in one
// BEGIN IMMEDIATE transaction each. Internal to platform/registry.
#ifndef NIMBREL_PLATFORM_REGISTRY_REGISTRYHIVE_H_
#define NIMBREL_PLATFORM_REGISTRY_REGISTRYHIVE_H_

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

struct sqlite3;
struct sqlite3_stmt;

namespace win::internal {

class RegistryHive {
 public:
  enum class Kind { kUser, kMachine };
  static constexpr int64_t kRootId = 1;

  // A key or value name as written (UTF-8) and its folded form.
  struct Name {
    std::string text;
    std::string fold;
  };
  static Name MakeName(const char16_t* name);
  static Name MakeName(std::u16string_view name);

  explicit RegistryHive(Kind kind);
  ~RegistryHive();
  RegistryHive(const RegistryHive&) = delete;
  RegistryHive& operator=(const RegistryHive&) = delete;

  Kind kind() const { return kind_; }

  // Whether writes can succeed (opens the store when needed).
  bool Writable();

  // Finds the key `path` below `from` (empty path: `from` itself).
  LSTATUS OpenKey(int64_t from, const std::vector<Name>& path, int64_t* id);
  // As OpenKey, creating missing levels when `may_create`, else 5 for them.
  LSTATUS CreateKey(int64_t from, const std::vector<Name>& path, bool may_create, int64_t* id, bool* created);

  // Windows buffer rules: null `data` asks for the size; too small gives 234.
  LSTATUS QueryValue(int64_t key, const Name& name, uint32_t* type, uint8_t* data, uint32_t* cb_data);
  LSTATUS SetValue(int64_t key, const Name& name, uint32_t type, const uint8_t* data, uint32_t cb_data);
  LSTATUS DeleteValue(int64_t key, const Name& name);

  // Deletes the key `path` below `from` (empty: `from`) if it has no subkeys.
  LSTATUS DeleteKey(int64_t from, const std::vector<Name>& path);
  // Deletes the subtree at `path` below `from`; an empty path empties `from`.
  LSTATUS DeleteTree(int64_t from, const std::vector<Name>& path);

  LSTATUS EnumKey(int64_t key, uint32_t index, std::u16string* name, uint64_t* last_write);
  LSTATUS EnumValue(int64_t key, uint32_t index, std::u16string* name, uint32_t* type, uint8_t* data,
                    uint32_t* cb_data);

  // Closes the connection; the next call opens the store again.
  void Close();

  // The busy time-out of every connection from its next call on, in ms; 0
  // restores the default.
  static void SetBusyTimeout(uint32_t ms);

 private:
  enum Stmt {
    kBegin, kCommit, kRollback, kFindChild, kKeyExists, kHasChildren, kInsertKey, kTouchKey,
    kGetValue, kSetValue, kDeleteValue, kDeleteKeyRow, kDeleteKeyValues, kDeleteSubtreeValues,
    kDeleteSubtreeKeys, kEnumKey, kEnumValue, kStmtCount
  };
  enum class State { kOpen, kMissing, kFailed };
  class Use;
  class Transaction;

  State EnsureOpen();
  bool OpenAt(const std::string& path, bool want_write);
  bool Configure(bool* schema_missing);
  void Drop(bool finalize);
  LSTATUS Fail(int rc, bool writing, const char* what);
  // The statement, prepared at its first use in this connection: a process
  // that reads a few values parses only what it runs. Null when it cannot
  // be prepared (reported through Fail); its steps then fail as misuse.
  sqlite3_stmt* Prepared(Stmt which);

  // Helpers below run with mu_ held and the store open.
  LSTATUS KeyExists(int64_t id);
  LSTATUS FindChild(int64_t parent, const Name& name, int64_t* child);
  LSTATUS Walk(int64_t from, const std::vector<Name>& path, int64_t* id);
  LSTATUS Touch(int64_t id, bool* found);
  LSTATUS Step(Stmt which, bool writing);

  const Kind kind_;
  std::mutex mu_;
  sqlite3* db_ = nullptr;
  bool writable_ = false;
  int busy_timeout_ms_ = 0;  // as set on db_
  pid_t owner_pid_ = 0;
  sqlite3_stmt* stmts_[kStmtCount] = {};
};

}  // namespace win::internal

#endif  // NIMBREL_PLATFORM_REGISTRY_REGISTRYHIVE_H_
